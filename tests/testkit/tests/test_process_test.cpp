// The surroundings the test kit gives a test program: a temporary HOME and
// UTC, a settable chain clock; and the capture of standard error that every
// test program shares.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chain/ChainClock.h"
#include "support/StderrCapture.h"
#include "testkit/ClockSeam.h"
#include "testkit/TestProcess.h"

namespace {

TEST(TestProcess, HomeIsAFreshTemporaryDirectoryAndTheZoneIsUtc) {
    const std::filesystem::path& home = orvane::testkit::testHome();
    ASSERT_NE(std::getenv("HOME"), nullptr);
    EXPECT_EQ(std::getenv("HOME"), home.string());
    EXPECT_TRUE(std::filesystem::is_directory(home));
    EXPECT_EQ(home.parent_path(), std::filesystem::temp_directory_path());

    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "UTC");
    const std::time_t noon = 1789300800;  // 13 Sep 2026, 12:00 UTC
    std::tm local{};
    ASSERT_NE(localtime_r(&noon, &local), nullptr);
    EXPECT_EQ(local.tm_hour, 12);
}

TEST(ClockSeam, ChainTimeIsRealUntilSetAndAfterTheScope) {
    const auto nearNow = [] { return std::llabs(chainUnixTime() - static_cast<int64_t>(std::time(nullptr))) <= 2; };
    EXPECT_TRUE(nearNow());
    {
        const orvane::testkit::ScopedChainTime frozen(1789328322);
        EXPECT_EQ(chainUnixTime(), 1789328322);
        int64_t seenByAnotherThread = 0;
        std::thread([&] { seenByAnotherThread = chainUnixTime(); }).join();
        EXPECT_EQ(seenByAnotherThread, 1789328322);

        orvane::testkit::setChainTime(0);
        EXPECT_EQ(chainUnixTime(), 0) << "zero is a time like any other";
    }
    EXPECT_TRUE(nearNow());
}

TEST(StderrCapture, CatchesStreamAndStdioLinesInOrderAndRestoresStandardError) {
    struct stat before {};
    ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
    {
        orvane::test::StderrCapture capture;
        std::cerr << "[ERROR] from the stream" << std::endl;
        std::fprintf(stderr, "[WARN] from stdio %d\n", 42);
        std::cerr << "no line feed";
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{"[ERROR] from the stream", "[WARN] from stdio 42", "no line feed"}));
        std::cerr << " yet\n";
        EXPECT_EQ(capture.text(), "[ERROR] from the stream\n[WARN] from stdio 42\nno line feed yet\n");
    }
    struct stat after {};
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// A quiet fixture holds a capture while a test checks a line with its own,
// and a call may leave by an exception: each capture gets what was written
// while it was the innermost, and standard error is the program's own again.
TEST(StderrCapture, NestedCapturesAndAThrowingCallEachEndWithTheirScope) {
    struct stat before {};
    ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
    {
        const orvane::test::StderrCapture outer;
        std::cerr << "outer 1\n";
        {
            const orvane::test::StderrCapture inner;
            std::fprintf(stderr, "inner\n");
            EXPECT_EQ(inner.text(), "inner\n");
        }
        std::cerr << "outer 2\n";
        EXPECT_THROW((void)orvane::test::stderrOf([] {
            std::cerr << "thrown away\n";
            throw std::runtime_error("refused");
        }),
                     std::runtime_error);
        std::fprintf(stderr, "outer 3\n");
        EXPECT_EQ(outer.text(), "outer 1\nouter 2\nouter 3\n");
    }
    struct stat after {};
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
