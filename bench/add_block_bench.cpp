// Node::addBlock per block, the whole door: judgement, validation on a copy
// of the UTXO set, the storage batch, the commit, orphan resolution and the
// debug-log line. Each timed block extends the tip the one before left, on
// a chain of 100 or 2,000 blocks accepted through the same door beforehand.
// Two block shapes: coinbase-only, and one transaction spending 100 signed
// inputs under one grouped witness (its coins are change outputs split from
// matured coinbases, so that shape's short chain has 230 blocks, not 100).
//
// A third shape is a signed sync's: blocks of 20 one-input spends, each
// with its own witness, on a tip whose 11 newest blocks are of that shape
// too; BM_MedianTimePastOnTheTip times, on that tip, the median time past
// of the next block as the node computes it beside the 11 stored blocks
// read and decoded whole, which every block cost before the recent headers.
//
// The chains are mined under the test kit's proof-of-work seam, which
// stands in for the one low-memory PoWOrV verification of each block: add
// pow_verify_bench's time per verification at the base bits for the cost
// of a block on the real verifier.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/CoinSplits.h"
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
        for (int32_t h = 1; h <= kTimedBlocks; ++h) {
            splits.push_back(orvane::testkit::splitCoinbase(chain, h, kInputs, kFee));
        }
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

constexpr int kSpendsPerBlock = 20;
constexpr int kWindowBlocks = 11;

// Matured coinbases split into change coins, kWindowBlocks stored blocks of
// kSpendsPerBlock one-input spends of them, then kTimedBlocks more.
const PreparedChain& signedSyncChain() {
    static const PreparedChain made = [] {
        const std::string owner = orvane::testkit::addressOf(0);
        PreparedChain prepared{ChainBuilder({.minerAddress = owner, .spacing = 300, .tag = ""}), {}};
        ChainBuilder& chain = prepared.stored;
        constexpr int spends = (kWindowBlocks + kTimedBlocks) * kSpendsPerBlock;
        constexpr int splits = (spends + kInputs - 1) / kInputs;
        chain.addBlocks(Block::COINBASE_MATURITY + splits);
        std::vector<Transaction> splitTransactions;
        for (int32_t h = 1; h <= splits; ++h) {
            splitTransactions.push_back(orvane::testkit::splitCoinbase(chain, h, kInputs, kFee));
        }
        chain.addBlockSpending(splitTransactions);

        const std::vector<orvane::testkit::SpendPlan> plans =
            orvane::testkit::oneCoinSpends(chain, splitTransactions, spends, kFee);
        const std::vector<Transaction> signedSpends = orvane::testkit::signSpends(plans);
        const auto blockOfSpends = [&](int block) {
            const auto first = signedSpends.begin() + block * kSpendsPerBlock;
            return std::vector<Transaction>(first, first + kSpendsPerBlock);
        };
        for (int block = 0; block < kWindowBlocks; ++block) chain.addBlockSpending(blockOfSpends(block));
        ChainBuilder ahead = chain;
        for (int block = 0; block < kTimedBlocks; ++block) {
            prepared.timed.push_back(ahead.addBlockSpending(blockOfSpends(kWindowBlocks + block)));
        }
        return prepared;
    }();
    return made;
}

// A node holding the signed sync chain's stored blocks; null after a skip.
std::unique_ptr<Node> nodeOnSignedSyncChain(benchmark::State& state, const orvane::test::TemporaryHome& home) {
    auto node = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
    for (const Block& block : signedSyncChain().stored.blocks()) {
        if (!node->addBlock(block)) {
            state.SkipWithError("the stored chain was not accepted");
            return nullptr;
        }
    }
    return node;
}

// Node::addBlock of a signed sync's block: the serial part of the block on
// the validating thread, its checks shared with the check pool as built.
void BM_AddSignedSyncBlock(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    const std::unique_ptr<Node> node = nodeOnSignedSyncChain(state, home);
    if (!node) return;
    size_t next = 0;
    for (auto _ : state) {
        if (next == signedSyncChain().timed.size() || !node->addBlock(signedSyncChain().timed[next++])) {
            state.SkipWithError("a timed block was not accepted");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddSignedSyncBlock)->Iterations(kTimedBlocks)->Unit(benchmark::kMillisecond);

// range(0): 0 reads and decodes the 11 stored blocks of the window, 1 asks
// the node as block validation does.
void BM_MedianTimePastOnTheTip(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    const std::unique_ptr<Node> node = nodeOnSignedSyncChain(state, home);
    if (!node) return;
    const std::lock_guard<std::recursive_mutex> lock(node->chainMutex);
    const int tip = node->latestBlock.index;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            std::vector<int64_t> times;
            for (int h = tip - 10; h <= tip; ++h) times.push_back(node->getBlockByIndex(h).timestamp);
            std::sort(times.begin(), times.end());
            benchmark::DoNotOptimize(times[times.size() / 2]);
        } else {
            benchmark::DoNotOptimize(ChainHelpers::medianTimePast(node.get(), tip, nullptr));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MedianTimePastOnTheTip)->ArgName("recent_headers")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
