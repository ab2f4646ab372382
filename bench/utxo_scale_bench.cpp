// Node::addBlock of a coinbase-only block over a UTXO set of 10^4, 10^5 and
// 10^6 entries, beside the floor it is measured against: the inner levels
// of the state root's tree over as many leaf digests hashed on one thread,
// and the same levels shared among the threads of a tree-level pool, both
// timed in the same run after every block. The counters give the block's
// time (add_block_ms), the one-thread inner levels (inner_levels_ms), the
// shared ones (parallel_inner_ms, with the pool's thread count in
// threads) and the block's time as a multiple of the one-thread floor
// (x_inner_levels). The block validates on a view of the set and takes its
// root from the leaf digests and the inner levels kept beside it, hashing
// again only the nodes from its changed leaf on, shared among the node's
// own tree-level threads; what else it costs is its changed leaf, the
// judgement, the storage batch and the commit.
//
// The set is the chain's own (a dozen blocks mined under the test kit's
// proof-of-work seam) filled up with unrelated entries; each timed block is
// mined under the seam on top of the one before, and its state root is that
// of the filled set after it. Add pow_verify_bench's time per verification
// for the cost of a block on the real verifier. The machine's load moves
// all three figures; they are read side by side from one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "chain/utxo/TreeLevelPool.h"
#include "chain/utxo/UtxoLeafDigests.h"
#include "chain/utxo/UtxoRoot.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::testkit::ChainBuilder;

constexpr int kChainBlocks = 12;  // enough history for the median time past
constexpr int kTimedBlocks = 10;

// `count` entries of unrelated owners with random txids.
UTXOSet fillerEntries(size_t count, std::mt19937_64& random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto hex = [&](size_t length) {
        std::string text(length, '0');
        for (char& c : text) c = kDigits[random() % 16];
        return text;
    };
    UTXOSet set;
    while (set.size() < count) {
        set.emplace(UTXOPointer{hex(64), static_cast<int32_t>(random() % 4)},
                    UTXOInfo{static_cast<int64_t>(1 + random() % 1000000000), hex(40),
                             static_cast<int32_t>(random() % 1000), false, false});
    }
    return set;
}

// The next `count` coinbase-only blocks on top of `tip` over `set`, with the
// state roots of the set after each; `digests` are those of `set` and
// follow the blocks.
std::vector<Block> timedBlocks(const Block& tip, UtxoLeafDigests& digests, int count) {
    std::vector<Block> blocks;
    Block parent = tip;
    for (int i = 0; i < count; ++i) {
        Block block(parent.index + 1, parent.timestamp + 300, "", parent.hash);
        block.bits = parent.bits;
        Transaction coinbase;
        coinbase.timestamp = block.timestamp;
        coinbase.outputs.emplace_back(orvane::testkit::blockReward(block.index),
                                      std::string(orvane::testkit::kTestMinerAddress));
        coinbase.message = "timed " + std::to_string(block.index);
        coinbase.id = coinbase.calculateId();
        block.addTransaction(coinbase);
        block.finalizeMerkleRoot();
        const UTXOSet added{{{coinbase.id, 0},
                             {coinbase.outputs[0].amount, coinbase.outputs[0].receiverAddress, block.index, true,
                              false}}};
        block.stateRoot = *digests.rootWith({}, added);
        if (!digests.apply({}, added)) throw std::runtime_error("digests cannot follow the timed blocks");
        orvane::testkit::mineBlock(block);
        blocks.push_back(block);
        parent = block;
    }
    return blocks;
}

void BM_AddBlockBesideInnerLevels(benchmark::State& state) {
    const auto entries = static_cast<size_t>(state.range(0));
    const orvane::test::TemporaryHome home;
    std::unique_ptr<Node> node;
    std::vector<Block> timed;
    std::vector<UtxoRoot::Digest> leaves;
    {
        const orvane::test::StderrCapture quiet;
        ChainBuilder chain;
        chain.addBlocks(kChainBlocks);
        node = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
        for (const Block& block : chain.blocks()) {
            if (!node->addBlock(block)) {
                state.SkipWithError("the chain was not accepted");
                return;
            }
        }
        std::mt19937_64 random(45);
        UTXOSet set = fillerEntries(entries - chain.utxoSet().size(), random);
        set.insert(chain.utxoSet().begin(), chain.utxoSet().end());
        UtxoLeafDigests digests;
        if (!digests.rebuild(set)) {
            state.SkipWithError("the filled set cannot be cached");
            return;
        }
        timed = timedBlocks(chain.tip(), digests, kTimedBlocks);

        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        node->utxoSet = std::move(set);
        (void)node->utxoSet.root();  // the digests are built once, as at start-up
        leaves.resize(entries);
        for (UtxoRoot::Digest& leaf : leaves) {
            for (uint8_t& byte : leaf) byte = static_cast<uint8_t>(random());
        }
    }

    TreeLevelPool pool;
    double addSeconds = 0;
    double innerSeconds = 0;
    double parallelSeconds = 0;
    size_t next = 0;
    for (auto _ : state) {
        const orvane::test::StderrCapture quiet;
        const auto start = std::chrono::steady_clock::now();
        const bool accepted = next < timed.size() && node->addBlock(timed[next++]);
        const auto added = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(added - start).count();
        state.SetIterationTime(seconds);
        addSeconds += seconds;
        if (!accepted) {
            state.SkipWithError("a timed block was not accepted");
            break;
        }

        const std::span<const UtxoRoot::Digest> all(leaves);
        const auto innerStart = std::chrono::steady_clock::now();
        const std::string serialRoot = UtxoRoot::rootOfLeafRuns(std::span(&all, 1));
        const auto parallelStart = std::chrono::steady_clock::now();
        const std::string parallelRoot = UtxoRoot::rootOfLeafRuns(std::span(&all, 1), &pool);
        const auto parallelEnd = std::chrono::steady_clock::now();
        innerSeconds += std::chrono::duration<double>(parallelStart - innerStart).count();
        parallelSeconds += std::chrono::duration<double>(parallelEnd - parallelStart).count();
        if (serialRoot != parallelRoot) {
            state.SkipWithError("the shared inner levels gave another root");
            break;
        }
    }
    const auto iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["add_block_ms"] = addSeconds / iterations * 1e3;
    state.counters["inner_levels_ms"] = innerSeconds / iterations * 1e3;
    state.counters["parallel_inner_ms"] = parallelSeconds / iterations * 1e3;
    state.counters["threads"] = pool.helperCount() + 1;
    state.counters["x_inner_levels"] = innerSeconds > 0 ? addSeconds / innerSeconds : 0;
    {
        const std::lock_guard lock(node->utxoMutex);
        state.counters["utxos"] = static_cast<double>(node->utxoSet.size());
    }
    {
        const orvane::test::StderrCapture quiet;
        node.reset();
    }
}
BENCHMARK(BM_AddBlockBesideInnerLevels)
    ->ArgName("entries")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(kTimedBlocks)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The inner levels alone over `leaves` random digests, on one thread
// (threads 1) and shared among a pool's threads: where sharing starts to
// pay is where the levels' split threshold belongs.
void BM_InnerLevels(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const bool shared = state.range(1) != 0;
    std::mt19937_64 random(54);
    std::vector<UtxoRoot::Digest> leaves(count);
    for (UtxoRoot::Digest& leaf : leaves) {
        for (uint8_t& byte : leaf) byte = static_cast<uint8_t>(random());
    }
    const std::span<const UtxoRoot::Digest> all(leaves);
    TreeLevelPool pool(shared ? TreeLevelPool::defaultHelperCount() : 0);
    benchmark::DoNotOptimize(UtxoRoot::rootOfLeafRuns(std::span(&all, 1), &pool));  // the helpers start here
    for (auto _ : state) {
        benchmark::DoNotOptimize(shared ? UtxoRoot::rootOfLeafRuns(std::span(&all, 1), &pool)
                                        : UtxoRoot::rootOfLeafRuns(std::span(&all, 1)));
    }
    state.counters["threads"] = pool.helperCount() + 1;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_InnerLevels)
    ->ArgNames({"leaves", "shared"})
    ->ArgsProduct({{4096, 8192, 16384, 65536, 262144}, {0, 1}})
    ->MinTime(0.05)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
