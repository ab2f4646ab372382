// The chain state's small helpers: the time-stamped log line with its exact
// colours, the directory creation of the start-up and the CRC-32 behind the
// consensus checksum.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "chain/OrvaneNodeBoost.h"
#include "support/node_fixture.h"
#include "support/test_data.h"

namespace {

using orvane::test::stderrOf;

// The pattern covers exactly 22 characters: a bracket, 19 for date and time, a bracket and a
// space. The tests that cut the line at 22 rely on this width.
const std::string kStamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )";

struct LevelColour {
    const char* level;
    std::string open;
    std::string close;
};

TEST(LogWithTimestamp, EachLevelWordGetsItsColourAndOthersNone) {
    const std::string reset = "\x1b[0m";
    const std::vector<LevelColour> cases = {
        {"ERROR", "\x1b[1;31m", reset},  {"FATAL", "\x1b[1;31m", reset}, {"WARN", "\x1b[1;33m", reset},
        {"WARNING", "\x1b[1;33m", reset}, {"INFO", "\x1b[1;32m", reset},  {"DEBUG", "\x1b[1;36m", reset},
        {"warn", "", ""},                 {"Info", "", ""},              {"RETARGET", "", ""},
        {"HALVING", "", ""},              {"", "", ""},
    };
    for (const LevelColour& row : cases) {
        SCOPED_TRACE(row.level);
        const std::string line =
            stderrOf([&] { OrvaneNodeBoost::logWithTimestamp(row.level, "block #7 accepted"); });
        // The escape bytes are matched literally around a time stamp pattern.
        const std::regex expected(std::regex_replace(row.open, std::regex(R"([\[\]])"), R"(\$&)") + kStamp +
                                  row.level + std::regex_replace(row.close, std::regex(R"([\[\]])"), R"(\$&)") +
                                  ": block #7 accepted\n");
        // The bracket in a sequence such as ESC[1;31m would open a character class in the pattern,
        // so it is given a backslash first. regex_match must cover the whole line, so a stray
        // colour or extra text fails too.
        EXPECT_TRUE(std::regex_match(line, expected)) << line;
    }
}

TEST(LogWithTimestamp, MessageIsWrittenLiterallyAndMayBeEmpty) {
    // A per cent sign would be altered if the message were used as a format string.
    for (const std::string message : {"100% of %1% and %s done", "", "%"}) {
        const std::string line = stderrOf([&] { OrvaneNodeBoost::logWithTimestamp("RETARGET", message); });
        // substr(22) throws on a line shorter than 22 characters, so the length is asserted first.
        ASSERT_GE(line.size(), 23u);
        EXPECT_EQ(line.substr(22), "RETARGET: " + message + "\n");
    }
}

// The stamp is local time: under a zone 14 hours east of UTC it must read
// 14 hours later than UTC, whatever the machine's own zone is.
TEST(LogWithTimestamp, StampIsLocalTimeInIsoExtendedForm) {
    const char* previous = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer only tells a set variable from an unset one.
    const std::string saved = previous ? previous : "";
    // POSIX counts the offset westwards, so UTC-14 is a zone ahead of UTC.
    setenv("TZ", "UTC-14", 1);
    tzset();
    // Shifting the time and formatting it as UTC gives the expected text without the local zone:
    // 20:30 UTC becomes 10:30 on the next day.
    const auto utcPlus14 = [](std::time_t t) {
        t += 14 * 3600;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof(text), "[%Y-%m-%dT%H:%M:%S] ", &tm);
        return std::string(text);
    };
    // The second may change during the call, so the stamp may match the time taken before or after
    // it.
    const std::time_t before = std::time(nullptr);
    const std::string line = stderrOf([] { OrvaneNodeBoost::logWithTimestamp("NOTE", "x"); });
    const std::time_t after = std::time(nullptr);
    // The environment belongs to the whole process, so the old zone is put back before the check,
    // and a variable that was unset is removed, not left empty.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    const std::string stamp = line.substr(0, 22);
    EXPECT_TRUE(stamp == utcPlus14(before) || stamp == utcPlus14(after)) << stamp;
}

TEST(CreateDirectoryRecursive, CreatesMissingParentsAndAcceptsAnExistingDirectory) {
    const orvane::test::TemporaryHome home;
    const std::string nested = (home.path() / "a" / "b" / "c").string();
    bool created = false;
    EXPECT_EQ(stderrOf([&] { created = OrvaneNodeBoost::createDirectoryRecursive(nested); }), "");
    EXPECT_TRUE(created);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(stderrOf([&] { created = OrvaneNodeBoost::createDirectoryRecursive(nested); }), "");
    EXPECT_TRUE(created);
}

TEST(CreateDirectoryRecursive, PathBelowARegularFileIsReportedAndRefused) {
    const orvane::test::TemporaryHome home;
    const std::filesystem::path file = home.path() / "plain";
    std::ofstream(file) << "x";
    const std::string below = (file / "db").string();
    // Starting from true shows that the refusal comes from the call.
    bool created = true;
    const std::string line = stderrOf([&] { created = OrvaneNodeBoost::createDirectoryRecursive(below); });
    EXPECT_FALSE(created);
    EXPECT_TRUE(std::regex_match(line, std::regex("\x1b\\[1;31m" + kStamp + "ERROR\x1b\\[0m: Failed to create "
                                                  "directory " + below + ": .+\n")))
        << line;
}

TEST(CalculateCRC32, KnownCheckValues) {
    struct Case {
        std::string input;
        uint32_t crc;
    };
    // The four zero bytes need an explicit length, since a plain literal would end at its first
    // zero and repeat the empty case.
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\0\0\0", 4), 0x2144DF1Cu},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(OrvaneNodeBoost::calculateCRC32(row.input), row.crc) << row.input;
    }
}

}  // namespace
