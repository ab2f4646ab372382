/*
 * Pins down the numbers of the rate limiter, from the price of a message up to the limiter that
 * charges a sender. A message has a cost in tokens, a bucket pays it or refuses, a table keeps a
 * bounded number of buckets by key, and the limiter asks both the sender's host and its address
 * group to pay. The current time is an argument of each charge, so the tests move it forward from
 * one fixed start without sleeping, and the expected token counts can be worked out by hand.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "net/RateLimit.h"

namespace {

using namespace std::chrono_literals;

// Lies well away from the clock's zero, the value of a default NetTime.
const NetTime kStart = NetTime{} + 1000h;

// `type` is the raw number of a message type, cast when used, so the table does not depend on the
// enumerators' names.
struct CostCase {
    uint8_t type;
    size_t length;
    double cost;
};

TEST(RateLimit, EveryTypeCostsWhatItsServiceWeighs) {
    // Some costs grow with the length. Type 1 fits 1 plus 1 for each MiB, so 1048576 bytes cost 2;
    // type 7 fits 20 plus 1 for each 4096 bytes, so 327680 bytes cost 20 + 80 = 100. Type 41 stays
    // at 1 even for 9 MiB.
    const CostCase cases[] = {
        {4, 0, 0.25}, {5, 9, 0.25}, {8, 4096, 0.25}, {9, 4173, 0.25},
        {1, 0, 1.0}, {1, 1048576, 2.0}, {12, 41943040, 41.0}, {14, 524288, 1.5},
        {7, 0, 20.0}, {7, 4096, 21.0}, {7, 327680, 100.0},
        {11, 8, 2.0}, {13, 4, 2.0},
        {21, 65, 10.0},
        {22, 0, 40.0}, {23, 1000, 40.0},
        {41, 9437184, 1.0}, {43, 100, 1.0},
        {64, 41, 30.0},
        {10, 0, 5.0}, {17, 0, 5.0}, {18, 0, 5.0}, {19, 0, 5.0}, {20, 65, 5.0}, {24, 0, 5.0}, {40, 8, 5.0},
        {42, 128, 5.0}, {60, 40, 5.0}, {61, 0, 5.0}, {62, 0, 5.0}, {63, 0, 5.0}, {65, 0, 5.0}, {66, 64, 5.0},
        {67, 0, 5.0},
    };
    for (const CostCase& c : cases) {
        EXPECT_DOUBLE_EQ(messageCost(static_cast<MessageType>(c.type), c.length), c.cost)
            << "type " << int(c.type) << " length " << c.length;
    }
}

TEST(RateLimit, AFullBucketTakesTwentyHandshakesThenRefillsTenTokensASecond) {
    TokenBucket bucket;
    // 20 charges of 5 use up the 100 tokens of a new bucket. At ten a second, 499 ms bring back
    // 4.99, just too few, and 500 ms bring exactly 5.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(chargeBucket(bucket, 5.0, kStart)) << i;
    EXPECT_FALSE(chargeBucket(bucket, 5.0, kStart));
    EXPECT_FALSE(chargeBucket(bucket, 5.0, kStart + 499ms));
    EXPECT_TRUE(chargeBucket(bucket, 5.0, kStart + 500ms));
    EXPECT_FALSE(chargeBucket(bucket, 5.0, kStart + 500ms));
}

TEST(RateLimit, ARefusedChargeKeepsItsRefill) {
    TokenBucket bucket;
    ASSERT_TRUE(chargeBucket(bucket, 40.0, kStart));
    ASSERT_TRUE(chargeBucket(bucket, 40.0, kStart));
    // 20 tokens left: the third snapshot request waits for 20 more (2 s).
    EXPECT_FALSE(chargeBucket(bucket, 40.0, kStart + 1s));  // 30 tokens now, kept
    // 20 + 19 = 39 tokens, one short. If a refusal moved the refill time but dropped the tokens,
    // only 1 would be added by the 2 s mark and the last charge would fail with 21.
    EXPECT_FALSE(chargeBucket(bucket, 40.0, kStart + 1900ms));
    EXPECT_TRUE(chargeBucket(bucket, 40.0, kStart + 2s));
    EXPECT_NEAR(bucket.tokens, 0.0, 1e-9);
}

TEST(RateLimit, TheBucketNeverHoldsMoreThanAHundred) {
    TokenBucket bucket;
    ASSERT_TRUE(chargeBucket(bucket, 1.0, kStart));
    // A charge of 0 takes nothing but still refills, which makes the level visible. An hour would
    // add 36000 tokens to the 99.
    ASSERT_TRUE(chargeBucket(bucket, 0.0, kStart + 1h));
    EXPECT_DOUBLE_EQ(bucket.tokens, 100.0);
}

TEST(RateLimit, ALargeTransactionPassesOnlyFromAFullBucketAndALargerOneNever) {
    // `exact` is all that a full bucket holds, so one byte more can never be paid, however long
    // the sender waits. The used bucket holds 99.75 and fails by a quarter of a token.
    const double exact = messageCost(MessageType::TRANSACTION, 327680);
    const double over = messageCost(MessageType::TRANSACTION, 327681);
    TokenBucket full;
    EXPECT_FALSE(chargeBucket(full, over, kStart));
    TokenBucket alsoFull;
    EXPECT_TRUE(chargeBucket(alsoFull, exact, kStart));
    TokenBucket used;
    ASSERT_TRUE(chargeBucket(used, 0.25, kStart));
    EXPECT_FALSE(chargeBucket(used, exact, kStart));
}

TEST(RateLimit, AnEarlierTimeThanTheLastChargeTakesNoTokens) {
    TokenBucket bucket;
    ASSERT_TRUE(chargeBucket(bucket, 50.0, kStart + 10s));
    // Counting the second backwards would take 10 tokens and leave 40. The refill time must not
    // move back either, or the second from 9 s to 10 s would be credited twice.
    ASSERT_TRUE(chargeBucket(bucket, 0.0, kStart + 9s));
    EXPECT_DOUBLE_EQ(bucket.tokens, 50.0);
    EXPECT_EQ(bucket.lastRefill, kStart + 10s);
}

// Each of `count` addresses of a crowd: the i-th address.
struct Crowd {
    const char* name;
    // Has to give a different address for each i below `count`, or the crowd would be smaller than
    // its name says.
    std::string (*address)(size_t i);
    size_t count;
};

std::string oneIpv4Group(size_t i) {  // 127.1.0.0/20
    return "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}
std::string oneIpv6Prefix(size_t i) {  // fd00::1:0 ... in one /64
    char text[32];
    // The whole crowd lies in one /64, which the limiter treats as a single host. The buffer holds
    // the 8 fixed characters, up to 16 hex digits and the terminator.
    std::snprintf(text, sizeof text, "fd00::1:%zx", i);
    return text;
}
std::string manyIpv4Groups(size_t i) {  // 16 addresses in each of 256 /16s
    return "10." + std::to_string(i % 256) + ".0." + std::to_string(i / 256);
}
std::string manyIpv6Prefixes(size_t i) {  // one address in each of 4096 /64s of one /32
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:%zx::1", i);
    return text;
}

TEST(RateLimit, AFullTableNeverCostsANewcomerItsHandshake) {
    const Crowd crowds[] = {
        {"4096 addresses of one IPv4 /16", oneIpv4Group, kRateTableLimit},
        {"4096 addresses of one IPv6 /64", oneIpv6Prefix, kRateTableLimit},
        {"4096 addresses of 256 IPv4 /16s", manyIpv4Groups, kRateTableLimit},
        {"4096 /64s of one IPv6 /32", manyIpv6Prefixes, kRateTableLimit},
        {"twice the table, IPv4", manyIpv4Groups, 2 * kRateTableLimit},
    };
    const double hello = messageCost(MessageType::HELLO, 100);
    for (const Crowd& crowd : crowds) {
        SCOPED_TRACE(crowd.name);
        // A new limiter for each crowd, so no crowd meets buckets left by the one before.
        RateLimiter limits;
        ASSERT_TRUE(limits.charge("192.0.2.1", hello, kStart));  // a peer known before the crowd came
        // One HELLO from each address, then again every 15 minutes: nobody idles long.
        for (int round = 0; round < 2; ++round) {
            const NetTime at = kStart + round * 900s;
            // Refusals are expected and ignored: a crowd from one group soon drains the bucket it
            // shares. What matters is the state it leaves the tables in.
            for (size_t i = 0; i < crowd.count; ++i) (void)limits.charge(crowd.address(i), hello, at);
            EXPECT_LE(limits.hosts.size(), kRateTableLimit);
            EXPECT_LE(limits.groups.size(), kRateTableLimit);
            // None of these shares a group with a crowd: 127.0 is another /16 than 127.1, and
            // 2001:db9 another /32 than 2001:db8. A refusal could therefore only come from the
            // full tables.
            for (const char* newcomer : {"127.0.0.5", "198.51.100.7", "2001:db9::5"}) {
                EXPECT_TRUE(limits.charge(newcomer, hello, at + 1s)) << newcomer;
            }
            // Holds whether the peer's bucket was kept or pushed out: the time since its last
            // charge has refilled a kept one, and a returning one starts full.
            EXPECT_TRUE(limits.charge("192.0.2.1", hello, at + 1s));
        }
    }
}

TEST(RateLimit, AnIpv6HostIsItsSlash64AndAGroupSharesFourHostsWorth) {
    struct Case {
        const char* name;
        std::vector<std::string> senders;  // round-robin, one HELLO each
        int passed;                        // of 500 HELLOs at once
    };
    // All charges fall at the same instant, so nothing refills and `passed` is the tokens
    // available divided by 5: 100 / 5 = 20 for one host, 40 for two. Ten hosts could pay for 200,
    // but their group's 400 tokens stop them at 80.
    const Case cases[] = {
        {"one IPv4 address", {"192.0.2.1"}, 20},
        {"four addresses of one /64", {"fd00::1", "fd00::2", "fd00::1:1", "fd00::ffff:ffff:ffff:ffff"}, 20},
        {"two /64s of one /32", {"2001:db8:0:1::1", "2001:db8:0:2::1"}, 40},
        {"IPv4 and its mapped form", {"192.0.2.1", "::ffff:192.0.2.1"}, 20},
        {"ten addresses of one IPv4 /16", {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5", "10.1.1.1",
                                           "10.1.1.2", "10.1.1.3", "10.1.1.4", "10.1.255.255"}, 80},
        {"ten IPv6 /64s of one /32", {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:3::1", "2001:db8:4::1",
                                      "2001:db8:5::1", "2001:db8:6::1", "2001:db8:7::1", "2001:db8:8::1",
                                      "2001:db8:9::1", "2001:db8:a::1"}, 80},
        {"two addresses of two /16s", {"10.1.0.1", "10.2.0.1"}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimiter limits;
        int passed = 0;
        for (int i = 0; i < 500; ++i) passed += limits.charge(c.senders[i % c.senders.size()], 5.0, kStart) ? 1 : 0;
        EXPECT_EQ(passed, c.passed);
        EXPECT_TRUE(limits.charge("198.51.100.7", 5.0, kStart)) << "another group is untouched";
    }
}

TEST(RateLimit, AChargeTakesFromTheHostAndTheGroupBothOrNeither) {
    RateLimiter limits;
    // Four hosts of one /16 empty the group's 400 tokens.
    for (const char* host : {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"}) {
        ASSERT_TRUE(limits.charge(host, 100.0, kStart)) << host;
    }
    // A fifth host of the group is refused, and its own bucket keeps its tokens.
    EXPECT_FALSE(limits.charge("10.1.0.5", 5.0, kStart));
    EXPECT_DOUBLE_EQ(limits.hosts.bucketFor("10.1.0.5").tokens, 100.0);
    // One second gives the group 40 tokens, enough for eight handshakes of any of its hosts.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(limits.charge("10.1.0.5", 5.0, kStart + 1s)) << i;
    // This host has not been charged yet and its own bucket is full, so the refusal comes from the
    // group.
    EXPECT_FALSE(limits.charge("10.1.0.6", 5.0, kStart + 1s));
    // An empty host bucket refuses without taking from its group.
    EXPECT_FALSE(limits.charge("10.1.0.1", 25.0, kStart + 2s));  // 20 tokens refilled
    // By now the group has refilled to 40 tokens. Had the refused charge of 25 been taken from it,
    // 15 would be left and this one would fail.
    EXPECT_TRUE(limits.charge("10.1.0.6", 40.0, kStart + 2s));
}

TEST(RateLimit, TheBucketChargedLeastRecentlyGivesWayAndComesBackFresh) {
    // The first argument is the bucket a new key starts from, the second the number of buckets
    // kept.
    RateBucketTable table(TokenBucket{}, 3);
    // The three charges carry the same time, so "b" and "c" can only be told apart by the order in
    // which they were used.
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(chargeBucket(table.bucketFor(key), 60.0, kStart)) << key;
    ASSERT_TRUE(chargeBucket(table.bucketFor("a"), 1.0, kStart + 1s));  // "b" is now the least recent
    ASSERT_TRUE(chargeBucket(table.bucketFor("d"), 1.0, kStart + 2s));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.contains("b"));
    EXPECT_TRUE(table.contains("a"));
    EXPECT_TRUE(table.contains("c"));
    // "c" is now the oldest, which also shows that asking with contains does not count as use:
    // otherwise "d" would have to go.
    ASSERT_TRUE(chargeBucket(table.bucketFor("b"), 1.0, kStart + 3s));
    EXPECT_FALSE(table.contains("c"));
    // "b" left with 40 tokens and returns with a full bucket, so 100 - 1 = 99.
    EXPECT_DOUBLE_EQ(table.bucketFor("b").tokens, 99.0);
    EXPECT_NEAR(table.bucketFor("a").tokens, 100.0 - 60.0 + 10.0 - 1.0, 1e-9);  // kept its own, refilled at its charge
}

}  // namespace
