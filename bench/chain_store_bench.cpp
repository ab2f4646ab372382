// Blocks per second through the chain store: writing a block with the
// records block saving puts beside it (block, hash index, one transaction
// index per transaction, tip record and markers) in one batch, and reading a
// stored block back by height through the chain state (point read and
// decode). Two sizes: coinbase-only blocks and blocks of about 1 MB.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "chain/StoreKeys.h"

namespace {

constexpr int kBlocks = 64;  // distinct blocks cycled through, so LevelDB cannot keep one hot record

std::string hex64(size_t n, char fill = '0') {
    std::string text(64, fill);
    const std::string digits = std::to_string(n);
    text.replace(text.size() - digits.size(), digits.size(), digits);
    return text;
}

// A block at `height` holding `outputs` outputs spread over transactions of
// at most 1000 outputs each; 1 output is a coinbase-only block.
Block blockAt(int height, size_t outputs) {
    Block block(height, 1789328322 + 300 * height, "", hex64(height, 'a'));
    block.hash = hex64(height + 1, 'a');
    block.stateRoot = hex64(height, 'b');
    for (size_t made = 0, n = 0; made < outputs; ++n) {
        Transaction tx;
        tx.timestamp = block.timestamp;
        tx.message = "block " + std::to_string(height) + " tx " + std::to_string(n);
        for (size_t i = 0; i < Transaction::HARDCORE_MAX_TX_OUTPUTS && made < outputs; ++i, ++made) {
            tx.outputs.emplace_back(Block::MIN_OUTPUT_DUST + static_cast<int64_t>(i), hex64(i, 'c').substr(0, 40));
        }
        tx.id = tx.calculateId();
        block.addTransaction(tx);
    }
    block.finalizeMerkleRoot();
    return block;
}

StoreBatch recordsOf(const Block& block) {
    StoreBatch batch;
    batch.put(StoreKeys::block(block.index), block.toRawData());
    batch.put(StoreKeys::blockHash(block.hash), std::to_string(block.index));
    for (const Transaction& tx : block.transactions) batch.put(StoreKeys::txIndex(tx.id), std::to_string(block.index));
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(block.index));
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, block.hash);
    return batch;
}

// About 52 encoded bytes per output: 20,000 outputs make a block of about 1 MB.
size_t outputsFor(int64_t kind) { return kind == 0 ? 1 : 20000; }

// A fresh database directory, removed again when the benchmark ends.
class ScratchDirectory {
public:
    ScratchDirectory()
        : path_(std::filesystem::temp_directory_path() /
                ("orvane-store-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        std::filesystem::remove_all(path_);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    [[nodiscard]] std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// The chain state opened quietly (its start-up report is not the subject here).
std::unique_ptr<Node> openQuietly(const std::string& path) {
    std::streambuf* saved = std::cerr.rdbuf(nullptr);
    auto node = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
    std::cerr.rdbuf(saved);
    return node;
}

void BM_StoreWriteBlock(benchmark::State& state) {
    std::vector<StoreBatch> batches;
    size_t bytes = 0;
    for (int h = 0; h < kBlocks; ++h) {
        batches.push_back(recordsOf(blockAt(h, outputsFor(state.range(0)))));
        bytes += batches.back().operations()[0].value.size();
    }
    const ScratchDirectory directory;
    std::filesystem::create_directories(directory.path());
    std::string error;
    const std::unique_ptr<ChainStore> store = openLevelDbStore(directory.path(), error);
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        if (!store->write(batches[i++ % kBlocks]).ok) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes / kBlocks)));
}

void BM_StoreReadBlock(benchmark::State& state) {
    const ScratchDirectory directory;
    std::unique_ptr<Node> node = openQuietly(directory.path());
    size_t bytes = 0;
    for (int h = 0; h < kBlocks; ++h) {
        const StoreBatch batch = recordsOf(blockAt(h, outputsFor(state.range(0))));
        bytes += batch.operations()[0].value.size();
        if (!node->db->write(batch).ok) {
            state.SkipWithError("setup write failed");
            return;
        }
    }
    int h = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(node->getBlockByIndex(h));
        h = (h + 1) % kBlocks;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes / kBlocks)));
    std::streambuf* saved = std::cerr.rdbuf(nullptr);
    node.reset();  // its shut-down report is not the subject either
    std::cerr.rdbuf(saved);
}

BENCHMARK(BM_StoreWriteBlock)->ArgName("1MB")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreReadBlock)->ArgName("1MB")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
