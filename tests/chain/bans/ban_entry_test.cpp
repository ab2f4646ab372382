/*
 * Checks the rules for one ban record against a fixed clock: when it is in force or expired, what
 * applying a ban writes, and where the strike count stops. The table tests run each row under its
 * own trace, so a failure names its row.
 */
#include "chain/BanEntry.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

BanEntry entry(uint64_t bannedAt, uint64_t expiresAt, uint8_t severity, uint8_t strikes = 0) {
    BanEntry e;
    e.bannedAt = bannedAt;
    e.expiresAt = expiresAt;
    e.severity = static_cast<BanSeverity>(severity);
    e.strikes = strikes;
    return e;
}

TEST(BanEntry, BanInForceAtNow) {
    // A strike counter (bannedAt 0) or a severity outside 1 to 3 is neither in force nor expired,
    // so the two answers are not opposites. The end is inclusive: a ban ending at kNow still
    // holds, one ending at kNow - 1 has expired, and an end of 0 means none.
    const struct {
        const char* name;
        BanEntry entry;
        bool inForce;
        bool expired;
    } cases[] = {
        {"new entry", BanEntry{}, false, false},
        {"strike counter", entry(0, 0, 1, 2), false, false},
        {"strike counter with a future end", entry(0, kNow + 100, 2, 3), false, false},
        {"MINOR", entry(kNow, kNow + 3600, 1), true, false},
        {"MEDIUM", entry(kNow, kNow + 86400, 2), true, false},
        {"SEVERE", entry(kNow, kNow + 604800, 3), true, false},
        {"last second", entry(kNow - 86400, kNow, 2), true, false},
        {"one second past", entry(kNow - 86401, kNow - 1, 2), false, true},
        {"never expires", entry(100, 0, 3), true, false},
        {"end beyond the signed range", entry(100, (uint64_t{1} << 63) + 5, 3), true, false},
        {"severity 0", entry(kNow, kNow + 10, 0), false, false},
        {"severity 4", entry(kNow, 0, 4), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBanInForce(c.entry, kNow), c.inForce);
        EXPECT_EQ(isBanExpired(c.entry, kNow), c.expired);
    }
}

TEST(BanEntry, ApplyBanSetsLengthAndKeepsStrikes) {
    // Severities 0 and 4 expect a ban of zero length. From kMax - 10, adding 86400 would overflow,
    // so the end stays at kMax.
    const struct {
        uint8_t severity;
        uint64_t now;
        uint64_t expiresAt;
        const char* word;
    } cases[] = {
        {1, kNow, kNow + 3600, "MINOR"},
        {2, kNow, kNow + 86400, "MEDIUM"},
        {3, kNow, kNow + 604800, "SEVERE"},
        {0, kNow, kNow, "SEVERE"},
        {4, kNow, kNow, "SEVERE"},
        {2, kMax - 10, kMax, "MEDIUM"},  // the end does not wrap into the past
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.severity));
        // Starts with 7 strikes and an old reason, to show that the first survives and the second
        // is replaced.
        BanEntry e = entry(0, 0, 1, 7);
        e.reason = "old";
        applyBan(e, static_cast<BanSeverity>(c.severity), "spam", c.now);
        EXPECT_EQ(e.bannedAt, c.now);
        EXPECT_EQ(e.expiresAt, c.expiresAt);
        EXPECT_EQ(static_cast<int>(e.severity), c.severity);
        EXPECT_EQ(e.strikes, 7);
        EXPECT_EQ(e.reason, "spam");
        EXPECT_EQ(severityWord(e.severity), c.word);
    }
}

TEST(BanEntry, StrikesStopAt255) {
    // The first call reaches 255; the second would wrap a uint8_t to 0 if it still added.
    BanEntry e = entry(0, 0, 1, 254);
    EXPECT_EQ(countStrike(e), 255);
    EXPECT_EQ(countStrike(e), 255);
    EXPECT_EQ(e.strikes, 255);
}

}  // namespace
