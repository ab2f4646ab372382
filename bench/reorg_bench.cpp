// Fork resolution on stored chains of 100 and 2,000 blocks accepted through
// Node::addBlock:
// - a 10-block reorganisation: one pass of Node::tryConnectOrphans that
//   switches to a pooled branch of 11 blocks forking 10 below the tip (fork
//   choice, the replay of the kept prefix from block 0, full validation of
//   the branch, the switching batch and the mempool return); each timed pass
//   starts from the tip the one before left, and pooling the branch is not
//   timed;
// - fork choice over 10 competing tips: Node::findBestCompetingChain with
//   10 pooled branches, forking 1 to 10 blocks below the tip, each one
//   block longer than the active blocks it would replace.
//
// The chains are mined under the test kit's proof-of-work seam, which stands
// in for the low-memory PoWOrV verification of each branch block: add
// pow_verify_bench's time per verification at the base bits, 11 times, for a
// reorganisation on the real verifier. Fork choice verifies no proof of work.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::testkit::ChainBuilder;

constexpr int kReplaced = 10;
constexpr int kTimedReorganisations = 16;
constexpr int kCompetingTips = 10;

ChainBuilder::Options tagged(const std::string& tag) {
    ChainBuilder::Options options;
    options.tag = tag;
    return options;
}

// The blocks of `chain` above `height`.
std::vector<Block> above(const ChainBuilder& chain, int32_t height) {
    return {chain.blocks().begin() + height + 1, chain.blocks().end()};
}

// A node in `home` that accepted every block of `chain`; null when one was refused.
std::unique_ptr<Node> nodeOn(const orvane::test::TemporaryHome& home, const ChainBuilder& chain) {
    auto node = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
    for (const Block& block : chain.blocks()) {
        if (!node->addBlock(block)) return nullptr;
    }
    return node;
}

void BM_Reorganisation10Blocks(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    ChainBuilder chain;
    chain.addBlocks(static_cast<int>(state.range(0)));
    const std::unique_ptr<Node> node = nodeOn(home, chain);
    if (!node) {
        state.SkipWithError("the stored chain was not accepted");
        return;
    }
    // Each branch replaces the top 10 blocks of the one before.
    std::vector<std::vector<Block>> branches;
    ChainBuilder active = chain;
    for (int i = 0; i < kTimedReorganisations; ++i) {
        const int32_t fork = active.height() - kReplaced;
        active = active.branchAt(fork, tagged("branch " + std::to_string(i)));
        active.addBlocks(kReplaced + 1);
        branches.push_back(above(active, fork));
    }

    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (next == branches.size()) {
            state.SkipWithError("more passes than prepared branches");
            break;
        }
        const std::vector<Block>& branch = branches[next++];
        for (const Block& block : branch) node->addOrphanBlock(block);
        state.ResumeTiming();
        node->tryConnectOrphans();
        if (node->getLastBlock().hash != branch.back().hash) {
            state.SkipWithError("the branch did not become the active chain");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ForkChoice10Tips(benchmark::State& state) {
    const orvane::test::TemporaryHome home;
    const orvane::test::StderrCapture quiet;
    ChainBuilder chain;
    chain.addBlocks(static_cast<int>(state.range(0)));
    const std::unique_ptr<Node> node = nodeOn(home, chain);
    if (!node) {
        state.SkipWithError("the stored chain was not accepted");
        return;
    }
    for (int i = 0; i < kCompetingTips; ++i) {
        const int32_t fork = chain.height() - 1 - i;
        ChainBuilder rival = chain.branchAt(fork, tagged("rival " + std::to_string(i)));
        rival.addBlocks(i + 2);
        for (const Block& block : above(rival, fork)) node->addOrphanBlock(block);
    }

    for (auto _ : state) {
        const std::lock_guard<std::recursive_mutex> chainLock(node->chainMutex);
        const std::lock_guard<std::mutex> orphanLock(node->orphanMutex);
        const std::vector<Block> best = node->findBestCompetingChain();
        if (best.empty()) {
            state.SkipWithError("no competing chain was found");
            break;
        }
        benchmark::DoNotOptimize(best.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Reorganisation10Blocks)
    ->ArgName("blocks")
    ->Arg(100)
    ->Arg(2000)
    ->Iterations(kTimedReorganisations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForkChoice10Tips)->ArgName("blocks")->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
