// The spend quote: largest-first coin choice with the fee of each prefix,
// change below the dust limit charged as fee, the largest sendable amount,
// the 1000-input limit, the pool's effect on the candidates and the rate,
// and the refusals. With an empty pool the rate is 20 orvlings a byte, so a
// quote of up to 5 inputs costs the minimum fee of 51 started kilobytes.
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/mempool_fixture.h"
#include "testkit/SignedTransactions.h"

// Read by GoogleTest's printer, which looks for it beside the record.
void PrintTo(const WalletSpendQuote& q, std::ostream* out) {
    *out << "{total " << q.spendableTotal << ", max " << q.maxSendable << ", fee " << q.fee << ", inputs "
         << q.inputCount << ", count " << q.spendableCount << ", feasible " << q.feasible << "}";
}

namespace {

using orvane::test::cheapSpend;
using orvane::test::kMempoolBaseHeight;
using orvane::test::stuffPool;
using orvane::testkit::addressOf;

constexpr int64_t kOrv = Block::ONE_ORV;
constexpr int64_t kFeeUpToFiveInputs = 1020000;
constexpr int32_t kMature = kMempoolBaseHeight - 100;

const std::string& alice() { return addressOf(0); }

UTXOSet coinsOfAlice(const std::vector<int64_t>& amounts) {
    UTXOSet set;
    for (size_t i = 0; i < amounts.size(); ++i) {
        set[{std::string(64, 'a'), static_cast<int32_t>(i)}] = UTXOInfo{amounts[i], alice(), kMature, false, false};
    }
    return set;
}

class SpendQuoteTest : public orvane::test::MempoolFixture {};

TEST_F(SpendQuoteTest, ChoosesTheShortestLargestFirstPrefixThatCoversAmountAndFee) {
    installBase(coinsOfAlice({kOrv, 5 * kOrv, 3 * kOrv}));
    const int64_t max = 9 * kOrv - kFeeUpToFiveInputs;
    struct Case {
        std::string name;
        int64_t amount;
        WalletSpendQuote expected;
    };
    const Case cases[] = {
        {"the largest alone", 2 * kOrv, {9 * kOrv, max, kFeeUpToFiveInputs, 1, 3, true}},
        {"exactly the largest less its fee", 5 * kOrv - kFeeUpToFiveInputs, {9 * kOrv, max, kFeeUpToFiveInputs, 1, 3, true}},
        {"two", 5 * kOrv, {9 * kOrv, max, kFeeUpToFiveInputs, 2, 3, true}},
        {"change of 50000 is charged as fee", 8 * kOrv - kFeeUpToFiveInputs - 50000,
         {9 * kOrv, max, kFeeUpToFiveInputs + 50000, 2, 3, true}},
        {"change of 100000 stays change", 8 * kOrv - kFeeUpToFiveInputs - 100000,
         {9 * kOrv, max, kFeeUpToFiveInputs, 2, 3, true}},
        {"the largest sendable", max, {9 * kOrv, max, kFeeUpToFiveInputs, 3, 3, true}},
        {"one orvling more is not feasible", max + 1, {9 * kOrv, max, kFeeUpToFiveInputs, 3, 3, false}},
        {"0 quotes the largest sendable", 0, {9 * kOrv, max, kFeeUpToFiveInputs, 3, 3, false}},
        {"negative amount", -1, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node->quoteWalletSpend(alice(), c.amount), c.expected) << c.name;
        EXPECT_EQ(node->estimateFeeForAmount(alice(), c.amount), c.amount > 0 ? c.expected.fee : 0) << c.name;
    }
    EXPECT_EQ(node->quoteWalletSpend("", kOrv), WalletSpendQuote{});
    EXPECT_EQ(node->quoteWalletSpend(addressOf(1), kOrv), WalletSpendQuote{}) << "nothing spendable";
}

TEST_F(SpendQuoteTest, NeverWalksMoreThanOneThousandInputs) {
    constexpr int64_t kCoin = 10000000;
    installBase(coinsOfAlice(std::vector<int64_t>(1001, kCoin)));
    // 1000 inputs: 50712 + 72 * 999 = 122640 bytes, 123 started kilobytes.
    const int64_t feeOf1000 = 123 * 20000;
    const WalletSpendQuote quote = node->quoteWalletSpend(alice(), 1001 * kCoin);
    EXPECT_EQ(quote, (WalletSpendQuote{1001 * kCoin, 1000 * kCoin - feeOf1000, feeOf1000, 1000, 1001, false}));
}

TEST_F(SpendQuoteTest, SkipsWhatThePoolSpendsOffersUnconfirmedChangeAndPricesAtThePoolRate) {
    installBase(coinsOfAlice({5 * kOrv, 2 * kOrv, kOrv}));
    // The pool spends the 5 ORV coin: 1 ORV to bob, 3.9 ORV of change back to alice.
    const Transaction spend = cheapSpend({{std::string(64, 'a'), 0}}, {{addressOf(1), kOrv}, {alice(), 3900000000}});
    stuffPool(*node, {spend});
    const double rate = node->getRecommendedFeePerByte();
    ASSERT_GT(rate, 20.0) << "a small pooled transaction raises the rate";
    const auto fee = static_cast<int64_t>(50712 * rate);

    const WalletSpendQuote quote = node->quoteWalletSpend(alice(), 3 * kOrv);
    EXPECT_EQ(quote.spendableCount, 3U);
    EXPECT_EQ(quote.spendableTotal, 6900000000);
    EXPECT_EQ(quote.inputCount, 1) << "the 3.9 ORV change is the largest candidate";
    EXPECT_EQ(quote.fee, fee);
    EXPECT_TRUE(quote.feasible);
}

TEST_F(SpendQuoteTest, RefusesATotalAboveTheSupply) {
    installBase(coinsOfAlice({Block::MAX_SUPPLY / 2 + 1, Block::MAX_SUPPLY / 2 + 1}));
    try {
        (void)node->quoteWalletSpend(alice(), kOrv);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid spendable wallet total.");
    }
    // The locks are free again.
    EXPECT_EQ(node->getMempoolAddressStateFor(alice()).height, kMempoolBaseHeight);
}

TEST_F(SpendQuoteTest, EmptyChainQuotesNothing) {
    EXPECT_EQ(node->quoteWalletSpend(alice(), kOrv), WalletSpendQuote{});
    EXPECT_EQ(node->estimateFeeForAmount(alice(), kOrv), 0);
}

}  // namespace
