// Stored blocks per second through the UTXO rebuild: the chain state
// replays a stored chain of 2,000 blocks above genesis from block 0 (read,
// decode, apply each block, then one state root at the tip). The blocks
// carry stand-in hashes, as under the test programs' proof-of-work seam:
// the rebuild never checks proof of work. Two block shapes: one coinbase
// output per block, and coinbases of 100 outputs, where the growing set
// dominates.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "chain/startup/Genesis.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "chain/utxo/UtxoSetUpdate.h"

namespace {

constexpr int kChainLength = 2000;

std::string hex64(size_t n, char fill) {
    std::string text(64, fill);
    const std::string digits = std::to_string(n);
    text.replace(text.size() - digits.size(), digits.size(), digits);
    return text;
}

// A coinbase-only block on `parent` paying `outputs` outputs.
Block blockOn(const Block& parent, int outputs) {
    const int32_t height = parent.index + 1;
    Block block(height, parent.timestamp + Block::TARGET_BLOCK_TIME_SECONDS, "", parent.hash);
    block.bits = Block::HARDCORE_BITS;
    Transaction coinbase;
    coinbase.timestamp = block.timestamp;
    coinbase.message = "block " + std::to_string(height);
    const int64_t reward = Block::INITIAL_BLOCK_REWARD;
    for (int i = 0; i < outputs; ++i) {
        coinbase.outputs.emplace_back(reward / outputs, hex64(static_cast<size_t>(i), 'c').substr(0, 40));
    }
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    block.finalizeMerkleRoot();
    block.hash = hex64(static_cast<size_t>(height), 'e');
    return block;
}

class ScratchDirectory {
public:
    ScratchDirectory()
        : path_(std::filesystem::temp_directory_path() /
                ("orvane-rebuild-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    [[nodiscard]] std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// Writes genesis and kChainLength blocks with their records; only the tip
// commits to its state root, the one root the rebuild compares.
bool storeChain(const std::string& path, int outputsPerBlock) {
    std::string error;
    const std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
    if (!store) return false;
    Block block = Genesis::buildAlphaBlock();
    UTXOSet set;
    for (int h = 0; h <= kChainLength; ++h) {
        if (h > 0) block = blockOn(block, outputsPerBlock);
        UtxoSetUpdate::applyBlock(block, set);
        if (h > 0) {
            block.stateRoot = h == kChainLength ? Node::calculateUtxoRoot(set) : hex64(static_cast<size_t>(h), 'b');
        }
        StoreBatch batch;
        batch.put(StoreKeys::block(block.index), block.toRawData());
        batch.put(StoreKeys::blockHash(block.hash), std::to_string(block.index));
        for (const Transaction& tx : block.transactions) batch.put(StoreKeys::txIndex(tx.id), std::to_string(h));
        batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(h));
        if (!store->write(batch).ok) return false;
    }
    return true;
}

// Runs `call` with both std::cerr and file descriptor 2 silenced.
template <typename Call>
void quietly(Call&& call) {
    std::cerr.flush();
    const int saved = ::dup(2);
    FILE* sink = std::fopen("/dev/null", "w");
    ::dup2(::fileno(sink), 2);
    call();
    std::cerr.flush();
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(sink);
}

void BM_RebuildUtxoSet(benchmark::State& state) {
    const ScratchDirectory directory;
    if (!storeChain(directory.path(), static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not store the chain");
        return;
    }
    std::unique_ptr<Node> node;
    quietly([&] { node = std::make_unique<Node>(directory.path(), Node::CHAINGUARD_DISABLED); });
    if (node->latestBlock.index != kChainLength) {
        state.SkipWithError("the stored tip was not restored");
        return;
    }
    bool failed = false;
    quietly([&] {
        for (auto _ : state) {
            try {
                node->rebuildUTXOSet();
            } catch (const std::exception&) {
                failed = true;
                break;
            }
        }
        node.reset();
    });
    if (failed) {
        state.SkipWithError("the rebuild missed the tip's state root");
        return;
    }
    state.SetItemsProcessed(state.iterations() * (kChainLength + 1));
    state.counters["utxos"] = static_cast<double>(kChainLength) * static_cast<double>(state.range(0));
}

BENCHMARK(BM_RebuildUtxoSet)->ArgName("outputs")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
