// The two replay audits of a stored chain, per stored block: the state-root
// replay (Node::findFirstUtxoStateRootMismatchHeight, every block applied to
// a fresh set and its root recomputed) and the search for a repeated
// transaction id (Node::findFirstDuplicateTransactionHeight). Each iteration
// is one whole audit of chains of 100 and 1,000 coinbase-only blocks; the
// "per_block" counter is the time of one iteration divided by the blocks.
//
// The chain state's constructor audits the proof of work of every stored
// block once, and no block but the genesis block can be mined for the real
// verifier in reasonable time, so the chain is mined under the test kit's
// proof-of-work seam and written straight into the store. Neither audit
// verifies proof of work, so the seam does not change what is measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "chain/ChainStore.h"
#include "chain/Node.h"
#include "chain/support/stored_chain.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;

// A chain state opened on `blocks` coinbase-only blocks above the genesis block.
class StoredChainNode {
public:
    explicit StoredChainNode(int blocks) {
        const QuietOutput quiet;
        orvane::testkit::ChainBuilder builder;
        builder.addBlocks(blocks);
        const std::string path = (home_.path() / "orvane").string();
        std::filesystem::create_directories(path);
        {
            std::string error;
            std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
            if (!store) throw std::runtime_error("bench store not opened: " + error);
            orvane::test::writeActiveChain(*store, builder.blocks());
        }
        node_ = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
        if (node_->getChainSize() != blocks + 1) throw std::runtime_error("bench chain not opened");
    }
    ~StoredChainNode() {
        const QuietOutput quiet;
        node_.reset();
    }
    StoredChainNode(const StoredChainNode&) = delete;
    StoredChainNode& operator=(const StoredChainNode&) = delete;

    [[nodiscard]] Node& node() { return *node_; }

private:
    orvane::test::TemporaryHome home_;
    std::unique_ptr<Node> node_;
};

// Items are stored blocks, the genesis block included.
void reportPerBlock(benchmark::State& state, const Node& node) {
    const auto blocks = static_cast<int64_t>(node.getChainSize());
    state.SetItemsProcessed(state.iterations() * blocks);
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(blocks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StateRootAuditPerBlock(benchmark::State& state) {
    StoredChainNode stored(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const QuietOutput quiet;
        if (stored.node().findFirstUtxoStateRootMismatchHeight() != -1) state.SkipWithError("audit failed");
    }
    reportPerBlock(state, stored.node());
}
BENCHMARK(BM_StateRootAuditPerBlock)->ArgName("blocks")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DuplicateSearchPerBlock(benchmark::State& state) {
    StoredChainNode stored(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const QuietOutput quiet;
        if (stored.node().findFirstDuplicateTransactionHeight() != -1) state.SkipWithError("repeat found");
    }
    reportPerBlock(state, stored.node());
}
BENCHMARK(BM_DuplicateSearchPerBlock)->ArgName("blocks")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
