#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "net/RateLimit.h"

namespace {

using namespace std::chrono_literals;

const NetTime kStart = NetTime{} + 1000h;

struct CostCase {
    uint8_t type;
    size_t length;
    double cost;
};

TEST(RateLimit, EveryTypeCostsWhatItsServiceWeighs) {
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
    EXPECT_FALSE(chargeBucket(bucket, 40.0, kStart + 1900ms));
    EXPECT_TRUE(chargeBucket(bucket, 40.0, kStart + 2s));
    EXPECT_NEAR(bucket.tokens, 0.0, 1e-9);
}

TEST(RateLimit, TheBucketNeverHoldsMoreThanAHundred) {
    TokenBucket bucket;
    ASSERT_TRUE(chargeBucket(bucket, 1.0, kStart));
    ASSERT_TRUE(chargeBucket(bucket, 0.0, kStart + 1h));
    EXPECT_DOUBLE_EQ(bucket.tokens, 100.0);
}

TEST(RateLimit, ALargeTransactionPassesOnlyFromAFullBucketAndALargerOneNever) {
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
    ASSERT_TRUE(chargeBucket(bucket, 0.0, kStart + 9s));
    EXPECT_DOUBLE_EQ(bucket.tokens, 50.0);
    EXPECT_EQ(bucket.lastRefill, kStart + 10s);
}

// A table of buckets and its pruning time, as the network node keeps them.
struct RateTable {
    std::unordered_map<std::string, TokenBucket> buckets;
    std::optional<NetTime> lastPrune;

    bool charge(const std::string& ip, double cost, NetTime now) {
        return chargeBucketTable(buckets, lastPrune, ip, cost, now);
    }

    // Fills the table to its limit with IPs charged at `when`.
    void fill(NetTime when) {
        for (size_t i = 0; buckets.size() < kRateTableLimit; ++i) {
            ASSERT_TRUE(charge("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 5.0, when));
        }
    }
};

TEST(RateLimit, IpsShareNothingAndOneIpSharesItsBucket) {
    RateTable table;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(table.charge("192.0.2.1", 5.0, kStart));
    EXPECT_FALSE(table.charge("192.0.2.1", 5.0, kStart));
    EXPECT_TRUE(table.charge("192.0.2.2", 5.0, kStart));
}

TEST(RateLimit, AFullTableOfRecentIpsRefusesNewIpsAndPrunesAtMostOnceAMinute) {
    RateTable table;
    table.fill(kStart);
    EXPECT_FALSE(table.charge("192.0.2.1", 0.25, kStart + 1s));
    ASSERT_TRUE(table.lastPrune.has_value());
    EXPECT_EQ(*table.lastPrune, kStart + 1s);
    // A known IP is still served.
    EXPECT_TRUE(table.charge("10.0.0.0", 5.0, kStart + 2s));
    // Within the minute a second new IP is refused without another pruning pass.
    EXPECT_FALSE(table.charge("192.0.2.2", 0.25, kStart + 59s));
    EXPECT_EQ(*table.lastPrune, kStart + 1s);
}

TEST(RateLimit, PruningFreesBucketsIdleForMoreThanFifteenMinutes) {
    RateTable table;
    table.fill(kStart);
    ASSERT_TRUE(table.charge("10.0.0.1", 5.0, kStart + 600s));  // recent: kept
    EXPECT_FALSE(table.charge("192.0.2.1", 0.25, kStart + 900s));  // none idle for more than 900 s yet
    EXPECT_TRUE(table.charge("192.0.2.1", 0.25, kStart + 961s));
    EXPECT_EQ(table.buckets.size(), 2u);
    EXPECT_TRUE(table.buckets.contains("10.0.0.1"));
}

}  // namespace
