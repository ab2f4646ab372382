// Block encoding and decoding throughput: a block of 10,000 small
// transactions, and one near the 16 MiB limit made of transactions that each
// carry a full-size hybrid witness (bytes/s and blocks/s). Also the block's
// proof of work at the base profile, and the Merkle root and one proof over
// 10,000 transactions.
#include <string>

#include <benchmark/benchmark.h>

#include "consensus/Block.h"

namespace {

// Right-aligns the decimal digits of n in 64 zeros, so 12 gives 62 zeros and then "12". Decimal
// digits are also hex digits, and different n give different strings. A size_t has at most 20
// digits, so the subtraction cannot go below zero.
std::string hex64(size_t n) {
    std::string text(64, '0');
    const std::string digits = std::to_string(n);
    text.replace(text.size() - digits.size(), digits.size(), digits);
    return text;
}

// The hashes and roots are distinct placeholders of full length, not computed from the contents.
// The fixed height and timestamp keep the input the same from run to run.
Block emptyBlock() {
    Block block(1000, 1789328622, "bench", hex64(1));
    block.hash = hex64(2);
    block.merkleRoot = hex64(3);
    block.stateRoot = hex64(4);
    return block;
}

Block manySmallTransactions() {
    Block block = emptyBlock();
    for (size_t i = 0; i < Block::HARDCORE_MAX_TX_COUNT; ++i) {
        Transaction tx;
        tx.id = hex64(i);
        tx.timestamp = 1789328622;
        // The amount is the loop index, so it varies from one transaction to the next, starting at
        // 0.
        tx.outputs.emplace_back(std::string(40, 'a'), static_cast<int64_t>(i));
        block.addTransaction(tx);
    }
    return block;
}

Block nearLimitOfWitnesses() {
    Block block = emptyBlock();
    TransactionWitness witness;
    witness.ecdsaSignature.assign(Transaction::HARDCORE_MAX_ECDSA_SIG_LEN, 'e');
    witness.hybridPublicKey.assign(Transaction::HARDCORE_MAX_HYBRID_KEY_LEN, 'f');
    witness.pqSignature.assign(Transaction::HARDCORE_MAX_PQ_SIG_LEN, 0x5a);
    // The count is tied to the witness lengths above: if one of those maxima changes, 330 has to
    // change too for the block to stay near the limit.
    for (size_t i = 0; i < 330; ++i) {
        Transaction tx;
        tx.id = hex64(i);
        tx.timestamp = 1789328622;
        tx.inputs.push_back({hex64(i + 1), 0, 0});
        tx.outputs.emplace_back(std::string(40, 'b'), 1000);
        tx.outputs.emplace_back(std::string(40, 'c'), 2000);
        tx.witnesses.push_back(witness);
        block.addTransaction(tx);
    }
    return block;
}

// The first call builds both blocks, whichever is asked for, so callers fetch theirs before the
// timed loop. The benchmarks share them, hence the const reference.
const Block& fixture(int which) {
    static const Block small = manySmallTransactions();
    static const Block large = nearLimitOfWitnesses();
    return which == 0 ? small : large;
}

void BM_BlockToRawData(benchmark::State& state) {
    const Block& block = fixture(static_cast<int>(state.range(0)));
    size_t size = 0;
    for (auto _ : state) {
        const std::string bytes = block.toRawData();
        // Kept outside the loop because the string dies with each iteration; its release is timed
        // along with the encoding.
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["encoded_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockFromRawData(benchmark::State& state) {
    // Encoded once before the loop, so only decoding and freeing the decoded result are timed.
    const std::string bytes = fixture(static_cast<int>(state.range(0))).toRawData();
    for (auto _ : state) benchmark::DoNotOptimize(Block::fromRawData(bytes));
    state.counters["encoded_bytes"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockCalculateHashPoWOrV(benchmark::State& state) {
    Block block = emptyBlock();
    block.finalizeMerkleRoot();
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.calculateHashPoWOrV());
        // A new nonce each time, so that no two iterations hash the same block.
        ++block.nonce;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockMerkleRoot(benchmark::State& state) {
    const Block& block = fixture(0);
    for (auto _ : state) benchmark::DoNotOptimize(block.calculateMerkleRoot());
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockMerkleProof(benchmark::State& state) {
    const Block& block = fixture(0);
    // The middle transaction: of 10,000, index 5000, with id hex64(5000). The reference stays
    // valid because the fixture is static.
    const std::string& txid = block.transactions[block.transactions.size() / 2].id;
    for (auto _ : state) benchmark::DoNotOptimize(block.generateMerkleProof(txid));
    state.SetItemsProcessed(state.iterations());
}

// Argument 0: 10,000 small transactions; 1: near 16 MiB of SPHINCS+ witnesses.
BENCHMARK(BM_BlockToRawData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockFromRawData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockCalculateHashPoWOrV)->Unit(benchmark::kMicrosecond);  // bits 0x1e00ffff: 2048 MiB, 1024 steps
BENCHMARK(BM_BlockMerkleRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockMerkleProof)->Unit(benchmark::kMillisecond);

}  // namespace
