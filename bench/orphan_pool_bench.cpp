// What the orphan pool costs block acceptance:
// - one honest block accepted on the tip of a stored chain of 300 or 1,200
//   blocks while 0, 5 or 50 stale one-block forks on block 1 wait in the
//   pool (each delivered and judged before the timing starts), with the
//   store reads per accepted block as a counter;
// - one delivery at the pool's count bound: 65,536 pooled blocks (stand-in
//   entries judged before the timing starts: stale one-block forks below
//   the tip, withinReach=0, or blocks just above the tip waiting for parents
//   not sent, withinReach=1), then a block on a parent never sent, which the
//   pool admits by giving up room, followed by fork resolution as the
//   network's handlers run it. Stale blocks go a slack at a time, so most
//   timed deliveries give up nothing; blocks that may matter go one per
//   delivery, each after a scan of the pool.
//
// The chains are mined under the test kit's proof-of-work seam; the timed
// paths verify no proof of work except the delivered block's own (add
// pow_verify_bench's time per verification at the base bits for the real
// verifier).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::testkit::ChainBuilder;
using orvane::testkit::StoreCall;

constexpr int kTimedBlocks = 20;
constexpr int kTimedDeliveries = 8;

ChainBuilder::Options tagged(const std::string& tag) {
    ChainBuilder::Options options;
    options.tag = tag;
    return options;
}

// A node on a store that holds `chain`, reading through a counting store.
std::unique_ptr<Node> nodeOn(const orvane::test::TemporaryHome& home, const ChainBuilder& chain,
                             const std::shared_ptr<orvane::testkit::FaultControl>& control) {
    const std::string path = (home.path() / "orvane").string();
    std::filesystem::create_directories(path);
    {
        std::string error;
        std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
        if (!store) return nullptr;
        orvane::testkit::writeActiveChain(*store, chain.blocks());
    }
    auto node = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED, orvane::testkit::faultyLevelDbOpener(control));
    if (!node->isChainValid()) return nullptr;
    return node;
}

void BM_AcceptOneBlockBesideStaleForks(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    const auto control = std::make_shared<orvane::testkit::FaultControl>();
    ChainBuilder chain;
    chain.addBlocks(static_cast<int>(state.range(0)));
    const std::unique_ptr<Node> node = nodeOn(home, chain, control);
    if (!node) {
        state.SkipWithError("the stored chain was not opened");
        return;
    }
    for (int64_t i = 0; i < state.range(1); ++i) {
        ChainBuilder stale = chain.branchAt(1, tagged("stale " + std::to_string(i)));
        const Block block = stale.addBlock();
        if (!node->addBlock(block) && node->hasOrphanBlock(block.hash)) node->tryConnectOrphans();
    }
    ChainBuilder next = chain;
    next.addBlocks(kTimedBlocks);

    int32_t height = chain.height();
    const uint64_t readsBefore = control->calls(StoreCall::Get);
    for (auto _ : state) {
        if (!node->addBlock(next.blocks()[++height])) {
            state.SkipWithError("the honest block was not accepted");
            break;
        }
    }
    state.counters["reads/block"] = benchmark::Counter(
        static_cast<double>(control->calls(StoreCall::Get) - readsBefore) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void BM_DeliveryAtThePoolCountBound(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    const auto control = std::make_shared<orvane::testkit::FaultControl>();
    ChainBuilder chain;
    chain.addBlocks(1200);
    const std::unique_ptr<Node> node = nodeOn(home, chain, control);
    if (!node) {
        state.SkipWithError("the stored chain was not opened");
        return;
    }
    {
        // Stand-ins, one block each: on active blocks spread below the tip
        // (stale: they cannot matter), or just above the tip on parents not
        // sent yet (they may still join the chain).
        const bool stale = state.range(0) == 0;
        const std::lock_guard<std::mutex> lock(node->orphanMutex);
        for (size_t i = 0; i < Node::MAX_ORPHAN_BLOCKS; ++i) {
            Block block;
            block.index = static_cast<int32_t>(stale ? 2 + i % 1100 : chain.height() + 2 + i % 4);
            block.hash = "stand-in-" + std::to_string(i);
            block.previousHash = stale ? chain.blocks()[block.index - 1].hash : "parent-" + std::to_string(i);
            const auto entry = node->orphanBlocks.emplace(block.previousHash, block);
            node->orphanIndex.emplace(block.hash, entry);
            node->orphanSizes.emplace(block.hash, 1000);
            node->orphanBytes += 1000;
            node->orphanOrigins[block.hash] = OrphanOrigin{++node->orphanArrivals, "198.51.100.1"};
        }
    }
    node->tryConnectOrphans();  // judges the pool once

    std::vector<Block> deliveries;
    for (int i = 0; i < kTimedDeliveries; ++i) {
        ChainBuilder waiting = chain.branchAt(chain.height(), tagged("waiting " + std::to_string(i)));
        waiting.addBlocks(2);  // the first never arrives
        deliveries.push_back(waiting.tip());
    }
    size_t next = 0;
    const uint64_t readsBefore = control->calls(StoreCall::Get);
    for (auto _ : state) {
        const Block& block = deliveries[next++];
        if (node->addBlock(block, "192.0.2.1") || !node->hasOrphanBlock(block.hash)) {
            state.SkipWithError("the delivered block was not pooled");
            break;
        }
        node->tryConnectOrphans();
    }
    state.counters["reads/delivery"] = benchmark::Counter(
        static_cast<double>(control->calls(StoreCall::Get) - readsBefore) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AcceptOneBlockBesideStaleForks)
    ->ArgNames({"height", "stale"})
    ->ArgsProduct({{300, 1200}, {0, 5, 50}})
    ->Iterations(kTimedBlocks)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliveryAtThePoolCountBound)
    ->ArgName("withinReach")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kTimedDeliveries)
    ->Unit(benchmark::kMillisecond);

}  // namespace
