// Blocks per second through the chain store: saving a block as the chain
// state saves an accepted one (encoding, and one batch with the block, its
// hash and transaction indexes, the tip record, the supply and the markers),
// and reading a stored block back by height (point read and decode). Two
// sizes: coinbase-only blocks and blocks of about 1 MB.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;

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

void BM_StoreWriteBlock(benchmark::State& state) {
    std::vector<Block> blocks;
    size_t bytes = 0;
    for (int h = 0; h < kBlocks; ++h) {
        blocks.push_back(blockAt(h, outputsFor(state.range(0))));
        bytes += blocks.back().toRawData().size();
    }
    const ScratchDirectory directory;
    const QuietOutput quiet;
    auto node = std::make_unique<Node>(directory.path(), Node::CHAINGUARD_DISABLED);
    // The block saving of an accepted block: encoding, the batch of its
    // records and the one store write.
    size_t i = 0;
    for (auto _ : state) {
        if (!node->saveBlock(blocks[i++ % kBlocks])) state.SkipWithError("block not saved");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes / kBlocks)));
    node.reset();
}

void BM_StoreReadBlock(benchmark::State& state) {
    const ScratchDirectory directory;
    const QuietOutput quiet;
    auto node = std::make_unique<Node>(directory.path(), Node::CHAINGUARD_DISABLED);
    size_t bytes = 0;
    for (int h = 0; h < kBlocks; ++h) {
        const Block block = blockAt(h, outputsFor(state.range(0)));
        bytes += block.toRawData().size();
        if (!node->saveBlock(block)) {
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
    node.reset();
}

BENCHMARK(BM_StoreWriteBlock)->ArgName("1MB")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreReadBlock)->ArgName("1MB")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
