/*
 * Runs the process-wide log in child processes against a temporary home directory, then reads the
 * log file back in the parent and compares its lines. Parent and child share nothing but the file
 * system, the exit status and standard error, so what a child did has to be judged from those. The
 * temporary home must exist before a child starts, because the log's path follows from it. Lines
 * are compared after their time stamp has been checked and cut off, which lets the rest be matched
 * exactly.
 */
#include "consensus/DebugLog.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::TemporaryHome;

// Every test writes through the process-wide instance in a child process of
// its own, so each child creates (and at exit destroys) a fresh one.
#define IN_CHILD(statement, stderrPattern) \
    EXPECT_EXIT(                           \
        {                                  \
            statement;                     \
            std::exit(0);                  \
        },                                 \
        testing::ExitedWithCode(0), stderrPattern)

// A zone far from UTC for the whole test, so that a local-time stamp shows.
class DebugLogTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) previousZone_ = zone;
        // In this notation a minus sign means east of UTC, so local time is UTC plus 5:30. A stamp
        // of 19:38:42 UTC would show as 01:08:42 on the next day if local time were used.
        setenv("TZ", "ORV-05:30", 1);
        tzset();
    }
    void TearDown() override {
        // A variable that was not set before must be removed again, because an empty TZ is not the
        // same as none.
        if (previousZone_) setenv("TZ", previousZone_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    static std::vector<std::string> readLines(const fs::path& path) {
        // A missing file gives an empty list, so the callers' checks on the number of lines fail
        // before they index into it.
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The line without its leading time stamp, after checking that the stamp
    // is the current time in UTC.
    static std::string withoutStamp(const std::string& line) {
        // Zeroed first because strptime fills in only the fields it parses.
        std::tm parsed{};
        const char* end = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed);
        // The stamp is 20 characters: 10 for the date, the T, 8 for the time and the Z. The
        // position check also refuses shorter forms such as a one-digit month, which strptime
        // would accept.
        if (end == nullptr || end != line.c_str() + 20) {
            ADD_FAILURE() << "no time stamp: " << line;
            return line;
        }
        // timegm reads the fields as UTC. The 60 seconds allow for the delay since the line was
        // written, while a local stamp would be off by 19800 seconds.
        EXPECT_LE(std::llabs(static_cast<long long>(timegm(&parsed) - std::time(nullptr))), 60) << line;
        return line.substr(20);
    }

    static Block tip(int32_t version) {
        // Index 12 and this timestamp appear in the expected lines as height=12 and
        // 2026-09-13T19:38:42Z.
        Block block(12, 1789328322, "", std::string(64, '0'));
        block.hash = std::string(64, 'a');
        block.version = version;
        return block;
    }

private:
    std::optional<std::string> previousZone_;
};

TEST_F(DebugLogTest, EachStartAppendsAHeaderAndTipLinesAreExact) {
    const TemporaryHome home;
    const std::string dir = (home.path() / ".orvane").string();
    IN_CHILD((void)DebugLog::getInstance(), "\\[DEBUG LOG\\] SUCCESS! Opened: ");
    // The second child has to append to the file of the first. The empty pattern accepts whatever
    // it prints on standard error.
    IN_CHILD(
        {
            DebugLog& log = DebugLog::getInstance();
            log.logUpdateTip(tip(26), 3, 0.5, 42);
            log.logUpdateTip(tip(1), 0, 1.0, 7);
            log.log("MINER", "accepted block 12");
        },
        "");

    const std::string header[] = {
        "",
        " Orvane version v1.0.0 starting",
        " HARDCORE: \"The Truth - 13/Sep/2026 -- Those who steal in silence raise flags of war so you don't hear "
        "them.\"",
        // No "Using config file" line: there is no config.wpk.
        " Debug log opened: " + dir + "/debug.wpk",
    };
    const std::string best = " UpdateTip: new best=" + std::string(64, 'a') + " height=12";
    std::vector<std::string> expected;
    // Two starts give two headers of four lines, and the three entries of the second child bring
    // the file to 11 lines.
    for (int start = 0; start < 2; ++start) expected.insert(expected.end(), std::begin(header), std::end(header));
    expected.push_back(best + " version=0x1a tx=3 date='2026-09-13T19:38:42Z' progress=0.5000 utxo=42");
    expected.push_back(best + " version=0x1 tx=0 date='2026-09-13T19:38:42Z' progress=1.0000 utxo=7");
    expected.push_back(" [MINER] accepted block 12");

    const std::vector<std::string> lines = readLines(dir + "/debug.wpk");
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The blank line that opens a header carries no stamp, so it is compared as it is.
        EXPECT_EQ(lines[i].empty() ? lines[i] : withoutStamp(lines[i]), expected[i]) << "line " << i;
    }
}

TEST_F(DebugLogTest, CustomDataDirectoryStillNamesTheDefaultConfiguration) {
    const TemporaryHome home;
    const std::string custom = (home.path() / "custom").string();
    fs::create_directories(home.path() / ".orvane");
    // The temporary stream closes at the end of the statement, so the configuration is on disk
    // before the child reads it.
    std::ofstream(home.path() / ".orvane" / "config.wpk") << "[database]\npath=" << custom << "\n";

    IN_CHILD((void)DebugLog::getInstance(), "");
    const std::vector<std::string> lines = readLines(custom + "/.orvane/debug.wpk");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(withoutStamp(lines[3]), " Using config file: " + (home.path() / ".orvane" / "config.wpk").string());
    EXPECT_EQ(withoutStamp(lines[4]), " Debug log opened: " + custom + "/.orvane/debug.wpk");
}

TEST_F(DebugLogTest, UnopenableFileDisablesTheLogUntilSwitchedOn) {
    const TemporaryHome home;
    const fs::path file = home.path() / ".orvane" / "debug.wpk";
    fs::create_directories(file);  // a directory where the file should be

    IN_CHILD(
        {
            DebugLog& log = DebugLog::getInstance();
            log.logUpdateTip(tip(1), 1, 1.0, 1);
            log.setEnabled(true);  // still cannot open
            log.log("X", "lost");
        },
        "\\[DEBUG LOG\\] FAILED to open: .*/\\.orvane/debug\\.wpk");
    // Neither child call may leave anything inside the directory that blocks the file.
    EXPECT_TRUE(fs::is_empty(file));

    // The directory is empty, so fs::remove can delete it. Enabling the log then opens the file
    // and writes the four header lines, and the entry sent before that stays lost.
    IN_CHILD(
        {
            DebugLog& log = DebugLog::getInstance();
            log.log("X", "lost");
            fs::remove(file);
            log.setEnabled(true);
            log.log("X", "kept");
        },
        "");
    const std::vector<std::string> lines = readLines(file);
    ASSERT_EQ(lines.size(), 5u);  // the header has no "Using config file" line without config.wpk
    EXPECT_EQ(withoutStamp(lines[4]), " [X] kept");
}

TEST_F(DebugLogTest, DisabledLogWritesNothingAndResumes) {
    const TemporaryHome home;
    IN_CHILD(
        {
            DebugLog& log = DebugLog::getInstance();
            log.setEnabled(false);
            log.log("X", "hidden");
            log.logUpdateTip(tip(1), 1, 1.0, 1);
            log.setEnabled(true);
            log.log("X", "shown");
        },
        "");
    const std::vector<std::string> lines = readLines(home.path() / ".orvane" / "debug.wpk");
    // Four header lines and one entry: resuming must not write a second header, which would make
    // nine lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(withoutStamp(lines[4]), " [X] shown");
}

TEST_F(DebugLogTest, ConcurrentWritersNeverSplitALine) {
    const TemporaryHome home;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // The threads also race for the first call of getInstance, yet one header is expected. They
    // are joined before the child exits, because exit destroys the log they write to.
    IN_CHILD(
        {
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t) {
                // The thread number is captured by value, since the loop changes it while the
                // threads run.
                writers.emplace_back([t] {
                    for (int i = 0; i < kLines; ++i) {
                        DebugLog::getInstance().logUpdateTip(tip(t), i, 0.25, static_cast<uint64_t>(t));
                    }
                });
            }
            for (std::thread& writer : writers) writer.join();
        },
        "");
    const std::vector<std::string> lines = readLines(home.path() / ".orvane" / "debug.wpk");
    // 4 header lines and 8 times 200 entries make 1604, so a lost line shows as well as a split
    // one.
    ASSERT_EQ(lines.size(), 4u + kThreads * kLines);
    const std::regex shape(" UpdateTip: new best=a{64} height=12 version=0x[0-7] tx=[0-9]+ "
                           "date='2026-09-13T19:38:42Z' progress=0\\.2500 utxo=[0-7]");
    // The whole remainder has to match, so two entries run together on one line fail too.
    for (size_t i = 4; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i].substr(20), shape)) << lines[i];
}

}  // namespace
