// Transaction decoding, encoding and id: a typical payment (one input, two
// outputs, one full-size hybrid witness) and a large one (1000 inputs under
// 100 grouped witnesses, about 5 MB). Reported in bytes/s and transactions/s.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/ByteIO.h"
#include "consensus/Transaction.h"

namespace {

// Filler at the maximum lengths, not real keys or signatures. Only the post-quantum signature
// depends on the seed, so grouped witnesses differ there: seed 1 gives bytes 1, 32, 63, wrapping
// at 256.
TransactionWitness fullSizeWitness(size_t seed) {
    TransactionWitness witness;
    witness.ecdsaSignature.assign(Transaction::HARDCORE_MAX_ECDSA_SIG_LEN, 'a');
    witness.hybridPublicKey.assign(Transaction::HARDCORE_MAX_HYBRID_KEY_LEN, 'b');
    witness.pqSignature.resize(Transaction::HARDCORE_MAX_PQ_SIG_LEN);
    for (size_t i = 0; i < witness.pqSignature.size(); ++i) witness.pqSignature[i] = static_cast<uint8_t>(i * 31 + seed);
    return witness;
}

// Right-aligns the decimal digits in 64 zeros, so 999 ends in "999" and distinct numbers give
// distinct ids. Decimal digits are also valid hex.
std::string hexId(size_t n) {
    std::string id(64, '0');
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// `witnesses` must not be zero, since it is the divisor that assigns inputs to witnesses.
Transaction payment(size_t inputs, size_t witnesses) {
    Transaction tx;
    tx.timestamp = 1789328322;
    for (size_t i = 0; i < inputs; ++i) {
        // With 100 witnesses, input 250 spends output index 1 under witness 50; 1000 inputs put
        // ten under each witness.
        tx.inputs.push_back({hexId(i), static_cast<int32_t>(i % 3), static_cast<uint16_t>(i % witnesses)});
    }
    tx.outputs.emplace_back(std::string(40, 'c'), 1500000000);
    tx.outputs.emplace_back(std::string(40, 'd'), 499980000);
    for (size_t w = 0; w < witnesses; ++w) tx.witnesses.push_back(fullSizeWitness(w));
    // Taken last, once the inputs, outputs and witnesses are all in place.
    tx.id = tx.calculateId();
    return tx;
}

std::vector<uint8_t> encode(const Transaction& tx) {
    orvane::ByteWriter writer(tx.encodedSize());
    tx.serialize(writer);
    return writer.take();
}

const Transaction& typical() {
    // Built on the first call and then shared by the benchmarks, which all fetch it before their
    // timed loop.
    static const Transaction tx = payment(1, 1);
    return tx;
}

const Transaction& large() {
    static const Transaction tx = payment(1000, 100);
    return tx;
}

void BM_TransactionDecode(benchmark::State& state, const Transaction& (*fixture)()) {
    const std::vector<uint8_t> bytes = encode(fixture());
    for (auto _ : state) {
        // A new reader per pass starts again at the first byte.
        orvane::ByteReader reader(bytes);
        benchmark::DoNotOptimize(Transaction::deserialize(reader));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(state.iterations());
}

void BM_TransactionEncode(benchmark::State& state, const Transaction& (*fixture)()) {
    const Transaction& tx = fixture();
    size_t size = 0;
    for (auto _ : state) {
        // The buffer's allocation and release fall inside the timed loop, along with the encoding.
        const std::vector<uint8_t> bytes = encode(tx);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(state.iterations());
}

void BM_TransactionCalculateId(benchmark::State& state, const Transaction& (*fixture)()) {
    const Transaction& tx = fixture();
    // Encoded once outside the timing, so that bytes/s refers to the encoded size, as in the other
    // two benchmarks.
    const size_t size = encode(tx).size();
    for (auto _ : state) benchmark::DoNotOptimize(tx.calculateId());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(state.iterations());
}

// The first `typical` is the label in the reported name, BM_TransactionDecode/typical; the second
// is the fixture function, called only when the benchmark runs.
BENCHMARK_CAPTURE(BM_TransactionDecode, typical, typical);
BENCHMARK_CAPTURE(BM_TransactionDecode, large, large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransactionEncode, typical, typical);
BENCHMARK_CAPTURE(BM_TransactionEncode, large, large)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransactionCalculateId, typical, typical);
BENCHMARK_CAPTURE(BM_TransactionCalculateId, large, large)->Unit(benchmark::kMillisecond);

}  // namespace
