/*
 * Checks the texts built for log lines, timestamps and block ids. Messages must pass through
 * literally, percent signs included, and times are rendered in the zone that TZ names. Tests that
 * depend on the zone hold a ScopedTimeZone, which changes the process environment and puts it back
 * on leaving the scope.
 */
#include "consensus/BlockBoostUtils.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets TZ for the object's lifetime.
class ScopedTimeZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    // hadZone_ tells an empty TZ from one that was not set, and tzset makes the C library take up
    // the change.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) previous_ = previous, hadZone_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadZone_) setenv("TZ", previous_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string previous_;
    bool hadZone_ = false;
};

TEST(BlockBoostUtils, ErrorAndWarningLines) {
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {BlockBoostUtils::formatError("MERKLE_ROOT", "Failed to calculate Merkle root"),
         "[BLOCK ERROR] MERKLE_ROOT: Failed to calculate Merkle root"},
        {BlockBoostUtils::formatWarning("GPU", "falling back to CPU"), "[BLOCK WARNING] GPU: falling back to CPU"},
        {BlockBoostUtils::formatError("CODE", "100%1% of %2% and 50%"), "[BLOCK ERROR] CODE: 100%1% of %2% and 50%"},
        {BlockBoostUtils::formatWarning("%1%", ""), "[BLOCK WARNING] %1%: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(BlockBoostUtils, InfoLineCarriesTheLocalTime) {
    const ScopedTimeZone zone("ORV-05:30");
    const std::time_t before = std::time(nullptr);
    const std::string line = BlockBoostUtils::formatInfo("HARDCORE_CHECKPOINT_VALID", "Block %1% ok");
    const std::time_t after = std::time(nullptr);

    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match,
                                 std::regex(R"(\[BLOCK INFO ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\] )"
                                            R"(HARDCORE_CHECKPOINT_VALID: Block %1% ok)")))
        << line;
    // The clock may tick between the two readings, so the line may carry either second.
    EXPECT_TRUE(match[1] == BlockBoostUtils::formatTimestamp(before) ||
                match[1] == BlockBoostUtils::formatTimestamp(after))
        << line;
}

// POSIX zone strings count hours west of Greenwich, so ORV-05:30 is ahead of UTC and ORV+03 turns
// 19:38:42 UTC into 16:38:42. The largest int64_t lies in a year that does not fit the int of
// struct tm.
TEST(BlockBoostUtils, TimestampsInTheLocalZone) {
    const struct {
        const char* zone;
        int64_t time;
        const char* expected;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00"},
        {"ORV-05:30", 0, "1970-01-01 05:30:00"},
        {"ORV+03", 1789328322, "2026-09-13 16:38:42"},
        {"UTC0", std::numeric_limits<int64_t>::max(), "Invalid timestamp"},
    };
    for (const auto& c : cases) {
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(BlockBoostUtils::formatTimestamp(c.time), c.expected) << c.zone << " " << c.time;
    }
}

TEST(BlockBoostUtils, BlockIdsAreRandomVersionFourUuids) {
    const std::regex shape("block_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string id = BlockBoostUtils::generateBlockId();
        // Six characters of block_ plus 36 of the UUID.
        EXPECT_EQ(id.size(), 42u);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
