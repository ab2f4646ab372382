// The fee rules: the size estimate and the minimum fee at their edges, the
// recommended rate as the median of the mempool's minimum-fee rates, the
// recommended fee with its floor and its clamp, and the fee a transaction
// pays, priced through the base set and the mempool's outputs.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/mempool_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::cheapSpend;
using orvane::test::MempoolFixture;
using orvane::test::stderrOf;
using orvane::test::stuffPool;
using orvane::testkit::addressOf;
using orvane::testkit::coinOf;

// Serves both as the value that fees saturate at and as a coin amount that overflows when anything
// is added.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The largest size whose minimum fee fits in int64_t: 461168601842738 blocks of 1000 bytes at
// 20000 each make 9223372036854760000, only 15807 below the maximum, so one more block would
// overflow.
constexpr int64_t kLargestPriced = 461168601842738000;

// A cheap transaction whose encoding is exactly `size` bytes, padded in its
// witness's SPHINCS+ signature field.
Transaction ofEncodedSize(size_t size, char tag) {
    // The tag fills the spent transaction id, so transactions made with different tags spend
    // different outputs.
    Transaction tx = cheapSpend({{std::string(64, tag), 0}}, {{addressOf(1), 1000000}});
    const size_t bare = tx.encodedSize();
    // `size` must be at least `bare`: the subtraction is unsigned and would wrap to a huge padding
    // length.
    tx.witnesses[0].pqSignature.assign(size - bare, 0);
    EXPECT_EQ(tx.encodedSize(), size);
    // Computed last, so that the id comes from the padded transaction.
    tx.id = tx.calculateId();
    return tx;
}

class FeeRules : public MempoolFixture {};

// A count of 1000 is still estimated, while 1001 or a negative count gives 0. The second output
// adds 50 bytes (50712 - 50662). The minimum fee is 20000 for each started 1000 bytes, so 1001
// bytes cost 40000.
TEST_F(FeeRules, EstimateAndMinimumFeeAtTheirEdges) {
    const struct {
        int inputs, outputs;
        int64_t size;
    } estimates[] = {
        {0, 0, 338},       {1, 1, 50662},   {1, 2, 50712}, {1000, 1000, 172540},
        {1001, 1, 0},      {1, 1001, 0},    {-1, 1, 0},    {1, -1, 0},
    };
    for (const auto& e : estimates) {
        EXPECT_EQ(node->estimateTransactionSize(e.inputs, e.outputs), e.size) << e.inputs << "/" << e.outputs;
    }
    const struct {
        int64_t size, fee;
    } minimums[] = {
        {-5, 0},      {0, 0},       {1, 20000},   {1000, 20000},   {1001, 40000},    {2000, 40000},
        {kLargestPriced, 9223372036854760000},   {kLargestPriced + 1, kMax},         {kMax, kMax},
    };
    for (const auto& m : minimums) EXPECT_EQ(node->calculateMinimumFee(m.size), m.fee) << m.size;
}

// Each pooled transaction counts with its minimum fee divided by its size. Sizes 1001, 1500 and
// 1000 give about 39.96, 26.67 and 20 per byte; the middle one times 1.2 is 32. With two entries
// the upper is taken, and an empty pool gives 20 without the factor.
TEST_F(FeeRules, RecommendedRateIsTheUpperMedianMinimumRateTimesOnePointTwo) {
    const struct {
        const char* name;
        std::vector<size_t> sizes;
        double rate;
    } cases[] = {
        {"empty pool", {}, 20.0},
        {"one of 1000 bytes", {1000}, 24.0},
        {"one of 1001 bytes", {1001}, 1.2 * 40000.0 / 1001.0},
        {"two: the higher rate", {1000, 1001}, 1.2 * 40000.0 / 1001.0},
        {"three, unsorted", {1001, 1500, 1000}, 1.2 * 40000.0 / 1500.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The node is shared by all rows, so transactions left from the previous row would shift
        // the median.
        node->pendingTransactions.clear();
        char tag = 'a';
        for (const size_t size : c.sizes) stuffPool(*node, {ofEncodedSize(size, tag++)});
        EXPECT_DOUBLE_EQ(node->getRecommendedFeePerByte(), c.rate);
    }
}

TEST_F(FeeRules, RecommendedFeeNeverFallsBelowTheMinimumAndClampsAtTheTop) {
    // Empty pool: 20 per byte, under the minimum fee of a typical payment.
    EXPECT_EQ(node->calculateRecommendedFee(50712), 1020000);
    // A size of zero or less costs nothing, so the floor does not lift it to 20000.
    EXPECT_EQ(node->calculateRecommendedFee(0), 0);
    EXPECT_EQ(node->calculateRecommendedFee(-1), 0);
    // At this size the answer is still the minimum fee; one byte more and it saturates.
    EXPECT_EQ(node->calculateRecommendedFee(kLargestPriced), 9223372036854760000);
    EXPECT_EQ(node->calculateRecommendedFee(kLargestPriced + 1), kMax);

    stuffPool(*node, {ofEncodedSize(1000, 'a')});  // 24 per byte
    // Here the rate decides, 24 * 1000 being above the minimum of 20000. One byte more makes
    // 24024, below the minimum of 40000, so the floor decides.
    EXPECT_EQ(node->calculateRecommendedFee(1000), 24000);
    EXPECT_EQ(node->calculateRecommendedFee(1001), 40000);
    EXPECT_EQ(node->calculateRecommendedFee(kLargestPriced), kMax);  // the product passes 2^63
}

struct FeeCase {
    const char* name;
    Transaction tx;
    int64_t fee;
    // The exact stderr output expected; an empty string demands that the call writes nothing.
    std::string log;
};

// The fee is inputs minus outputs: 5000000 from the base plus 3000000 from the pool, less 7500000,
// leaves 500000. A transaction that cannot be priced yields 0, not an error. An unknown input and
// a negative fee are also logged, while overflowing sums and a zero output stay silent.
TEST_F(FeeRules, TransactionFeePricesInputsThroughTheBaseAndThePool) {
    const auto alice = coinOf(0, 'a', 0, 5000000, 900);
    const auto huge = coinOf(0, 'b', 0, kMax, 900);
    installBase(orvane::testkit::viewOf({alice, huge}));
    // A pooled payment to bob: its outputs price a spend even when not change.
    const Transaction pooled = cheapSpend({{std::string(64, 'd'), 0}}, {{addressOf(1), 3000000}});
    // Must come before the cases run, since one of them spends output 0 of this transaction and
    // finds its amount only in the pool.
    stuffPool(*node, {pooled});

    // Its inputs stay empty, so there is nothing to price and the fee is 0.
    Transaction coinbase;
    coinbase.timestamp = 1789400000;
    coinbase.outputs = {{addressOf(1), 1000000}};
    const FeeCase cases[] = {
        {"coinbase", coinbase, 0, ""},
        {"base coin", cheapSpend({alice.outpoint}, {{addressOf(1), 4000000}}), 1000000, ""},
        {"base and pooled outputs", cheapSpend({alice.outpoint, {pooled.id, 0}}, {{addressOf(2), 7500000}}), 500000,
         ""},
        {"no outputs pays everything", cheapSpend({alice.outpoint}, {}), 5000000, ""},
        {"input found nowhere", cheapSpend({{std::string(64, 'f'), 3}}, {{addressOf(1), 1}}), 0,
         "[WARN calculateTransactionFee] UTXO not found for input: ffffffff...3\n"},
        {"outputs above inputs", cheapSpend({alice.outpoint}, {{addressOf(1), 6000000}}), 0,
         "[WARN calculateTransactionFee] Negative fee calculated for TX " +
             cheapSpend({alice.outpoint}, {{addressOf(1), 6000000}}).id.substr(0, 8) +
             "... (inputs: 5000000, outputs: 6000000)\n"},
        {"input sum overflows", cheapSpend({alice.outpoint, huge.outpoint}, {{addressOf(1), 1}}), 0, ""},
        {"output sum overflows", cheapSpend({huge.outpoint}, {{addressOf(1), kMax}, {addressOf(2), 1}}), 0, ""},
        {"zero output", cheapSpend({alice.outpoint}, {{addressOf(1), 0}}), 0, ""},
    };
    for (const FeeCase& c : cases) {
        // Starts at a value no case expects, so a result of 0 has to come from the call.
        int64_t fee = -1;
        const std::string log = stderrOf([&] { fee = node->calculateTransactionFee(c.tx); });
        EXPECT_EQ(fee, c.fee) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
    }
}

// The base set is left empty and the coin exists only in the light wallet's set. The fee of
// 1000000 (5000000 - 4000000) therefore shows which set was read; a lookup in the base would not
// find the input and would give 0.
TEST_F(FeeRules, TransactionFeeUsesTheLightWalletStateWhileItIsAboveTheTip) {
    const auto alice = coinOf(0, 'a', 0, 5000000, 900);
    installBase({});
    node->lightWalletUtxoSet = orvane::testkit::viewOf({alice});
    // The height has to be above the tip for the light wallet's set to be used.
    node->lightWalletHeight = orvane::test::kMempoolBaseHeight + 10;
    EXPECT_EQ(node->calculateTransactionFee(cheapSpend({alice.outpoint}, {{addressOf(1), 4000000}})), 1000000);
}

}  // namespace
