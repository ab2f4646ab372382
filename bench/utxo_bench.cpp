// The UTXO state root and the "OUTX" snapshot over a set of 10^6 entries:
// the root against the bare SHA3-256 calls it makes (the same inputs, hashed
// without the set walk), and snapshot export and parse in bytes/s.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/UtxoRoot.h"
#include "chain/UtxoSnapshot.h"
#include "crypto/endian.h"
#include "pow/sha3_digest.h"

namespace {

constexpr size_t kEntries = 1000000;

// Outputs of distinct transactions, two per id, with 40-character owners.
const UTXOSet& millionEntries() {
    static const UTXOSet set = [] {
        UTXOSet built;
        for (size_t i = 0; built.size() < kEntries; ++i) {
            const std::string seed = "tx" + std::to_string(i);
            const std::string txid = PoWOrV::sha3Hex(seed);
            const std::string owner = PoWOrV::sha3Hex("owner" + std::to_string(i % 5000)).substr(0, 40);
            built[{txid, 0}] = {static_cast<int64_t>(1000 + i), owner, static_cast<int32_t>(i % 100000), i % 7 == 0,
                                false};
            built[{txid, 1}] = {static_cast<int64_t>(2000 + i), owner, static_cast<int32_t>(i % 100000), false,
                                i % 7 != 0};
        }
        return built;
    }();
    return set;
}

const std::string kAnchorHash(64, 'a');

void BM_UtxoRoot(benchmark::State& state) {
    const UTXOSet& set = millionEntries();
    for (auto _ : state) benchmark::DoNotOptimize(UtxoRoot::calculateUtxoRoot(set));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_UtxoRoot)->Unit(benchmark::kMillisecond);

// The root's hashing alone: one SHA3-256 per leaf record (prepared in
// advance, one 112-byte record for each entry) and one per inner node.
void BM_UtxoRootSha3CallsOnly(benchmark::State& state) {
    constexpr size_t kLeafSize = 112;  // 72 bytes and a 40-character owner
    std::vector<uint8_t> leaves(kEntries * kLeafSize);
    for (size_t i = 0; i < kEntries; ++i) orvane::endian::storeBE<uint64_t>(&leaves[i * kLeafSize + 19], i);
    std::vector<PoWOrV::Hash32> level(kEntries);
    uint8_t node[83] = "ORVANE_UTXO_NODE_V1";
    for (auto _ : state) {
        for (size_t i = 0; i < kEntries; ++i) {
            level[i] = PoWOrV::finalHashSHA3(std::span<const uint8_t>(&leaves[i * kLeafSize], kLeafSize));
        }
        for (size_t width = kEntries; width > 1;) {
            size_t next = 0;
            for (size_t i = 0; i < width; i += 2) {
                std::memcpy(node + 19, level[i].data(), 32);
                std::memcpy(node + 51, level[i + 1 < width ? i + 1 : i].data(), 32);
                level[next++] = PoWOrV::finalHashSHA3(std::span<const uint8_t>(node, sizeof(node)));
            }
            width = next;
        }
        benchmark::DoNotOptimize(level.front());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEntries));
}
BENCHMARK(BM_UtxoRootSha3CallsOnly)->Unit(benchmark::kMillisecond);

// The encoder over a root computed once.
void BM_UtxoSnapshotEncode(benchmark::State& state) {
    const UTXOSet& set = millionEntries();
    const std::string root = UtxoRoot::calculateUtxoRoot(set);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string snapshot = UtxoSnapshot::encode(100000, kAnchorHash, root, set);
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_UtxoSnapshotEncode)->Unit(benchmark::kMillisecond);

// What an export does under its locks: the root, then the encoding.
void BM_UtxoSnapshotExportWithRoot(benchmark::State& state) {
    const UTXOSet& set = millionEntries();
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string snapshot = UtxoSnapshot::encode(100000, kAnchorHash, UtxoRoot::calculateUtxoRoot(set), set);
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_UtxoSnapshotExportWithRoot)->Unit(benchmark::kMillisecond);

// The whole reader: every check, the map and the root over it.
void BM_UtxoSnapshotParse(benchmark::State& state) {
    const UTXOSet& set = millionEntries();
    const std::string snapshot = UtxoSnapshot::encode(100000, kAnchorHash, UtxoRoot::calculateUtxoRoot(set), set);
    for (auto _ : state) {
        UTXOSet out;
        UtxoSnapshot::Header header;
        if (!UtxoSnapshot::decode(snapshot, out, header)) state.SkipWithError("snapshot refused");
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(snapshot.size()));
}
BENCHMARK(BM_UtxoSnapshotParse)->Unit(benchmark::kMillisecond);

}  // namespace
