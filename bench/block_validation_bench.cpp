// Block validation and the stored-chain audits.
//
// A benchmark program runs the real PoWOrV verifier, and no block but the
// genesis block can be mined for it in reasonable time, so the cost of
// Node::isBlockValid is reported in its two parts: the whole judgement of
// the genesis block (header rules and the low-memory PoWOrV verification,
// the same for every block), and the stage after the proof of work, which
// grows with the UTXO set: every transaction applied to the caller's working
// copy of the set and the state root recomputed, timed apart from the copy
// itself, for a coinbase-only block and for a block spending 100 signed
// inputs, over sets of 10^4, 10^5 and 10^6 entries. The replay audits of a
// stored chain are timed per block in chain_audit_bench, on a chain mined
// under the test kit's proof-of-work seam.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/BlockValidationRules.h"
#include "chain/Node.h"
#include "chain/UtxoRoot.h"
#include "consensus/ChainIdentity.h"
#include "pow/sha3_digest.h"
#include "wallet/Wallet.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;

constexpr int32_t kHeight = 1000;  // deep enough for coins created at height 0 to be spendable
constexpr int64_t kReward = Block::INITIAL_BLOCK_REWARD;
constexpr int64_t kCoinAmount = 100000000;
constexpr int64_t kFee = 5000000;

// A chain state on an empty chain in a directory of its own, removed with it.
class ScratchNode {
public:
    ScratchNode() {
        path_ = std::filesystem::temp_directory_path() /
                ("orvane-block-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_));
        std::filesystem::create_directories(path_);
        QuietOutput quiet;
        node_ = std::make_unique<Node>(path_.string(), Node::CHAINGUARD_DISABLED);
    }
    ~ScratchNode() {
        {
            QuietOutput quiet;
            node_.reset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchNode(const ScratchNode&) = delete;
    ScratchNode& operator=(const ScratchNode&) = delete;

    [[nodiscard]] Node& node() { return *node_; }

private:
    static inline int serial_ = 0;
    std::filesystem::path path_;
    std::unique_ptr<Node> node_;
};

std::string hexOf(const std::string& seed) { return PoWOrV::sha3Hex(seed); }

// `entries` unspent outputs of unrelated owners, created at height 0.
UTXOSet fillerSet(size_t entries) {
    UTXOSet set;
    for (size_t i = 0; set.size() < entries; ++i) {
        set[{hexOf("filler" + std::to_string(i)), 0}] = {
            static_cast<int64_t>(1000 + i), hexOf("owner" + std::to_string(i % 5000)).substr(0, 40), 0, false, false};
    }
    return set;
}

const Wallet& spender() {
    static const Wallet wallet = [] {
        QuietOutput quiet;
        Wallet restored;
        restored.loadFromMnemonic(
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
        return restored;
    }();
    return wallet;
}

// 100 coins of the spender, spent together under one grouped witness.
Transaction hundredInputSpend(int64_t timestamp, UTXOSet& set) {
    Transaction tx;
    tx.timestamp = timestamp;
    for (int32_t i = 0; i < 100; ++i) {
        const UTXOPointer coin{hexOf("coin" + std::to_string(i)), 0};
        set[coin] = {kCoinAmount, spender().getAddress(), 0, false, false};
        tx.inputs.push_back({coin.txid, coin.outputIndex, 0});
    }
    tx.outputs.emplace_back(100 * kCoinAmount - kFee, hexOf("payee").substr(0, 40));
    TransactionWitness witness;
    witness.hybridPublicKey = spender().getPublicKey();
    tx.witnesses.push_back(witness);
    QuietOutput quiet;
    const std::string signingHash = tx.serializeForSigning(0);
    tx.witnesses[0].ecdsaSignature = spender().signTransaction(signingHash);
    tx.witnesses[0].pqSignature = spender().signMessagePQ(signingHash);
    tx.id = tx.calculateId();
    return tx;
}

// A block at kHeight on top of `set`, its coinbase claiming reward and fees,
// with the Merkle and state roots it must carry.
struct Fixture {
    UTXOSet set;
    Block block;
};

Fixture makeFixture(Node& node, size_t entries, bool signedInputs) {
    Fixture f{fillerSet(entries),
              Block(kHeight, ChainIdentity::GENESIS_TIMESTAMP + 300 * kHeight, "", hexOf("parent"))};
    Transaction coinbase;
    coinbase.timestamp = f.block.timestamp;
    coinbase.outputs.emplace_back(kReward + (signedInputs ? kFee : 0), hexOf("miner").substr(0, 40));
    coinbase.id = coinbase.calculateId();
    f.block.addTransaction(coinbase);
    if (signedInputs) f.block.addTransaction(hundredInputSpend(f.block.timestamp, f.set));
    f.block.finalizeMerkleRoot();
    UTXOSet after = f.set;
    node.applyBlockToUTXOSet(f.block, after);
    f.block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    return f;
}

void BM_IsBlockValidGenesis(benchmark::State& state) {
    ScratchNode scratch;
    const Block genesis = scratch.node().createAlphaBlock();
    for (auto _ : state) {
        UTXOSet utxo;
        QuietOutput quiet;
        if (!scratch.node().isBlockValid(genesis, Block(), utxo)) state.SkipWithError("genesis refused");
    }
}
BENCHMARK(BM_IsBlockValidGenesis)->Unit(benchmark::kMillisecond);

// Everything isBlockValid does after the proof of work, on a fresh working
// copy each time (the copy itself is timed apart, below).
void BM_BlockTransactionStage(benchmark::State& state, bool signedInputs) {
    ScratchNode scratch;
    const Fixture f = makeFixture(scratch.node(), static_cast<size_t>(state.range(0)), signedInputs);
    for (auto _ : state) {
        state.PauseTiming();
        UTXOSet working = f.set;
        state.ResumeTiming();
        QuietOutput quiet;
        if (!BlockRules::applyBlockTransactions(scratch.node(), f.block, working, nullptr)) {
            state.SkipWithError("fixture block refused");
        }
        state.PauseTiming();
        working = UTXOSet();  // freeing the copy is the copy's cost, not the stage's
        state.ResumeTiming();
    }
    state.counters["utxo_entries"] = static_cast<double>(f.set.size());
}

// The working copy of the set that block acceptance validates on.
void BM_WorkingCopyOfTheSet(benchmark::State& state) {
    const UTXOSet set = fillerSet(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        UTXOSet working = set;
        benchmark::DoNotOptimize(working);
    }
}
BENCHMARK(BM_WorkingCopyOfTheSet)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_BlockTransactionStage, coinbase_only, false)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlockTransactionStage, hundred_signed_inputs, true)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
