// Node::addBlock per block, the whole door: judgement, validation on a copy
// of the UTXO set, the storage batch, the commit, orphan resolution and the
// debug-log line. Each timed block extends the tip the one before left, on
// a chain of 100 or 2,000 blocks accepted through the same door beforehand.
// Two block shapes: coinbase-only, and one transaction spending 100 signed
// inputs under one grouped witness (its coins are change outputs split from
// matured coinbases, so that shape's short chain has 230 blocks, not 100).
//
// The chains are mined under the test kit's proof-of-work seam, which
// stands in for the one low-memory PoWOrV verification of each block: add
// pow_verify_bench's time per verification at the base bits for the cost
// of a block on the real verifier.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::testkit::ChainBuilder;

constexpr int kTimedBlocks = 16;
constexpr int kInputs = 100;
constexpr int64_t kFee = 2000000;

struct PreparedChain {
    ChainBuilder stored;        // accepted before the timing starts
    std::vector<Block> timed;   // the next kTimedBlocks blocks, in order
};

// The coinbase of `height` (identity 0's) split into kInputs change outputs.
Transaction splitCoinbase(const ChainBuilder& chain, int32_t height) {
    const Transaction& coinbase = chain.blocks()[height].transactions.front();
    const UTXOPointer outpoint{coinbase.id, 0};
    const orvane::testkit::Coin coin{outpoint, chain.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)};
    const int64_t share = (coin.info.amount - kFee) / kInputs;
    return orvane::testkit::signSpend(
        {.coins = {coin},
         .outputs = std::vector<TransactionOutput>(kInputs, TransactionOutput{share, orvane::testkit::addressOf(0)}),
         .timestamp = chain.tip().timestamp,
         .message = "split " + std::to_string(height)});
}

// Every output of `split`, spent together to identity 1.
Transaction spendAll(const ChainBuilder& chain, const Transaction& split) {
    orvane::testkit::SpendPlan plan;
    int64_t total = 0;
    for (int32_t i = 0; i < kInputs; ++i) {
        const UTXOPointer outpoint{split.id, i};
        plan.coins.push_back({outpoint, chain.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)});
        total += plan.coins.back().info.amount;
    }
    plan.outputs = {{total - kFee, orvane::testkit::addressOf(1)}};
    plan.timestamp = chain.tip().timestamp;
    return orvane::testkit::signSpend(plan);
}

// `signedInputs` 0: coinbase-only blocks; kInputs: each timed block spends that many.
PreparedChain prepare(int length, int signedInputs) {
    PreparedChain prepared{ChainBuilder({.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = ""}),
                           {}};
    ChainBuilder& chain = prepared.stored;
    std::vector<Transaction> splits;
    if (signedInputs == 0) {
        chain.addBlocks(length);
    } else {
        chain.addBlocks(length - 1);
        for (int32_t h = 1; h <= kTimedBlocks; ++h) splits.push_back(splitCoinbase(chain, h));
        chain.addBlockSpending(splits);
    }
    ChainBuilder ahead = chain;
    for (int i = 0; i < kTimedBlocks; ++i) {
        prepared.timed.push_back(signedInputs == 0 ? ahead.addBlock()
                                                        : ahead.addBlockSpending({spendAll(ahead, splits[i])}));
    }
    return prepared;
}

void BM_AddBlock(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    const PreparedChain prepared = prepare(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto node = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
    for (const Block& block : prepared.stored.blocks()) {
        if (!node->addBlock(block)) {
            state.SkipWithError("the stored chain was not accepted");
            return;
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        if (next == prepared.timed.size() || !node->addBlock(prepared.timed[next++])) {
            state.SkipWithError("a timed block was not accepted");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    const std::lock_guard<std::mutex> lock(node->utxoMutex);
    state.counters["utxos"] = static_cast<double>(node->utxoSet.size());
}

BENCHMARK(BM_AddBlock)
    ->ArgNames({"blocks", "signed_inputs"})
    ->Args({100, 0})
    ->Args({2000, 0})
    ->Args({230, kInputs})
    ->Args({2000, kInputs})
    ->Iterations(kTimedBlocks)
    ->Unit(benchmark::kMillisecond);

}  // namespace
