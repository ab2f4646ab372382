// The coinbase rules apart from a whole block: the genesis coinbase's fixed
// outputs and sum, and the fee collection that bounds what a later coinbase
// may claim (its in-block replay order, and every refusal that keeps a block
// from minting more than its inputs paid).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chain/validation/BlockValidationRules.h"
#include "chain/startup/Genesis.h"
#include "support/StderrCapture.h"

namespace {

// Any further positive unit added to this value leaves the int64_t range, so one extra output or
// input is enough to drive the overflow cases below.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kAlice(40, 'a');
const std::string kBob(40, 'b');

// Builds a transaction with one input per pointer and one output per amount, all paid to the same
// owner. The id is chosen by the caller rather than computed, which lets a later spend name an
// earlier one directly, as {"a", 0} does.
Transaction spend(const std::string& id, std::vector<UTXOPointer> from, std::vector<int64_t> amounts,
                  const std::string& to = kBob) {
    Transaction tx;
    tx.id = id;
    for (const UTXOPointer& p : from) tx.inputs.push_back({p.txid, p.outputIndex, 0});
    for (const int64_t amount : amounts) tx.outputs.emplace_back(amount, to);
    return tx;
}

// Puts a coinbase paying 1 first, then the given transactions in the order passed. That order
// matters, because the fee collection replays the block from front to back.
Block blockOf(std::vector<Transaction> txs) {
    Block block;
    block.index = 7;
    Transaction coinbase;
    coinbase.id = "cb";
    coinbase.outputs.emplace_back(1, kAlice);
    block.transactions.push_back(coinbase);
    // The vector was taken by value, so moving out of it leaves the caller's copy whole; the
    // refusal table passes its const cases this way.
    for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    return block;
}

// Returns a fresh set on each call, so it serves both as the input and as the untouched copy to
// compare against. The two kMax outputs under c2 exist to overflow sums, and the zero output to be
// refused as an input.
UTXOSet before() {
    UTXOSet set;
    set[{"c1", 0}] = UTXOInfo{1000, kAlice, 1, false, false};
    set[{"c2", 0}] = UTXOInfo{kMax, kAlice, 1, false, false};
    set[{"c2", 1}] = UTXOInfo{kMax, kAlice, 1, false, false};
    set[{"zero", 0}] = UTXOInfo{0, kAlice, 1, false, false};
    return set;
}

TEST(CollectFees, ChainsWithinTheBlockInOrderAndLeavesTheGivenSetAlone) {
    const UTXOSet set = before();
    // b spends the output a made earlier in the same block.
    const Block block = blockOf({spend("a", {{"c1", 0}}, {900}, kAlice), spend("b", {{"a", 0}}, {850})});
    // Transaction a leaves 1000 - 900 = 100 and b leaves 900 - 850 = 50, together 150. The
    // coinbase's own output of 1 does not lower the result.
    EXPECT_EQ(BlockRules::collectFees(block, set), 150);
    // The replay spent c1 and used an output that a created, yet neither change may reach the
    // caller's set.
    EXPECT_EQ(set, before());
    // A block with just a coinbase yields a real result of 0, which callers must keep apart from
    // the empty result that means refusal.
    EXPECT_EQ(BlockRules::collectFees(blockOf({}), set), 0);
}

TEST(CollectFees, RefusesWhatWouldLetACoinbaseClaimUnpaidValue) {
    struct Case {
        const char* name;
        std::vector<Transaction> txs;
    };
    // Apart from the sum cases, the amounts are kept low enough that value alone cannot explain
    // the refusal: {500, 0} stays under 1000, and the second spend of c1 asks for just 1. In the
    // fee case each transaction is sound by itself with a fee of kMax - 1, and it is adding the
    // second fee that overflows.
    const std::vector<Case> cases = {
        {"spends an output of a later transaction",
         {spend("b", {{"a", 0}}, {850}), spend("a", {{"c1", 0}}, {900}, kAlice)}},
        {"spends an output twice across transactions", {spend("a", {{"c1", 0}}, {900}), spend("b", {{"c1", 0}}, {1})}},
        {"spends an in-block output twice",
         {spend("a", {{"c1", 0}}, {900}), spend("b", {{"a", 0}}, {1}), spend("c", {{"a", 0}}, {1})}},
        {"missing input", {spend("a", {{"nowhere", 0}}, {1})}},
        {"worthless input", {spend("a", {{"zero", 0}}, {})}},
        {"output of 0", {spend("a", {{"c1", 0}}, {500, 0})}},
        {"outputs above inputs", {spend("a", {{"c1", 0}}, {1001})}},
        {"input sum overflows", {spend("a", {{"c2", 0}, {"c2", 1}}, {1})}},
        {"output sum overflows", {spend("a", {{"c2", 0}}, {kMax, 1})}},
        {"fee sum overflows", {spend("a", {{"c2", 0}}, {1}), spend("b", {{"c2", 1}}, {1})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(BlockRules::collectFees(blockOf(c.txs), before()).has_value());
    }
}

TEST(AlphaCoinbase, OnlyTheBuiltInOutputsAndSumPass) {
    const orvane::test::StderrCapture capture;
    EXPECT_TRUE(BlockRules::checkAlphaCoinbase(Genesis::buildAlphaCoinbase()));
    const std::string passed = capture.text();
    // The ORV figure is rounded to six significant digits, so the exact orvling count beside it is
    // what pins the sum.
    EXPECT_NE(passed.find("  Actual coinbase sum:  1.0512e+07 ORV (exact: 10512011531566544 orvlings)\n"),
              std::string::npos);
    EXPECT_NE(passed.find("  Difference: 0 orvlings\n"), std::string::npos);
    EXPECT_NE(passed.find("[VALIDATION] Alpha: Hardcore validation passed!\n"), std::string::npos);

    struct Case {
        const char* name;
        void (*edit)(Transaction&);
        const char* line;
    };
    // Each edit breaks one rule of an otherwise correct coinbase. Output numbers in the report are
    // zero-based, so #3 is outputs[3]. The kMax amount is positive in itself and fails once it
    // joins the running sum. The last case keeps 49 outputs and valid amounts, so just the total
    // is off, by 1, and its two expected lines must follow each other directly.
    const Case cases[] = {
        {"48 outputs", [](Transaction& tx) { tx.outputs.pop_back(); },
         "[VALIDATION] [X] FAILED: Alpha must contain exactly 49 consensus metadata outputs.\n"},
        {"50 outputs", [](Transaction& tx) { tx.outputs.push_back(tx.outputs.back()); },
         "[VALIDATION] [X] FAILED: Alpha must contain exactly 49 consensus metadata outputs.\n"},
        {"negative amount", [](Transaction& tx) { tx.outputs[3].amount = -300; },
         "[VALIDATION] [X] FAILED: Negative amount or overflow in Alpha output #3 (-300)\n"},
        {"sum overflows", [](Transaction& tx) { tx.outputs[5].amount = kMax; },
         "[VALIDATION] [X] FAILED: Negative amount or overflow in Alpha output #5 (9223372036854775807)\n"},
        {"sum one above", [](Transaction& tx) { tx.outputs[48].amount += 1; },
         "  Difference: 1 orvlings\n"
         "[VALIDATION] [X] FAILED: Alpha coinbase metadata does not match this consensus version.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so one edit never carries over into the next.
        Transaction coinbase = Genesis::buildAlphaCoinbase();
        c.edit(coinbase);
        const orvane::test::StderrCapture capture2;
        EXPECT_FALSE(BlockRules::checkAlphaCoinbase(coinbase));
        const std::string report = capture2.text();
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        // A refusal must not also print the success line, even after reporting the right failure.
        EXPECT_EQ(report.find("passed"), std::string::npos);
    }
}

}  // namespace
