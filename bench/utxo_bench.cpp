// The UTXO state root and the "OUTX" snapshot over a set of 10^6 entries:
// the root against the bare SHA3-256 calls it makes (the same records hashed
// without the set walk, one call per record and in the root's parallel
// groups), and snapshot export and parse in bytes/s (on the wall clock,
// since they hash on every core). A set is measured as
// built in random order and as restored from a snapshot (its map nodes then
// lie in key order, as after a start-up from the cache).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "crypto/endian.h"
#include "crypto/keccak_parallel.h"
#include "crypto/sha3_batch.h"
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

// The same entries as the start-up restore leaves them: read from a
// snapshot, so the map's nodes were allocated in key order.
const UTXOSet& restoredMillionEntries() {
    static const UTXOSet set = [] {
        const UTXOSet& source = millionEntries();
        const std::string snapshot =
            UtxoSnapshot::encode(100000, kAnchorHash, UtxoRoot::calculateUtxoRoot(source), source);
        UTXOSet restored;
        UtxoSnapshot::Header header;
        if (!UtxoSnapshot::decode(snapshot, restored, header)) throw std::runtime_error("snapshot refused");
        return restored;
    }();
    return set;
}

void BM_UtxoRoot(benchmark::State& state) {
    const UTXOSet& set = millionEntries();
    for (auto _ : state) benchmark::DoNotOptimize(UtxoRoot::calculateUtxoRoot(set));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_UtxoRoot)->Unit(benchmark::kMillisecond);

void BM_UtxoRootOfRestoredSet(benchmark::State& state) {
    const UTXOSet& set = restoredMillionEntries();
    for (auto _ : state) benchmark::DoNotOptimize(UtxoRoot::calculateUtxoRoot(set));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.size()));
}
BENCHMARK(BM_UtxoRootOfRestoredSet)->Unit(benchmark::kMillisecond);

// The root's hashing alone, one SHA3-256 call per record as the tree
// defines it: one per leaf record (prepared in advance, 112 bytes: 72 and a
// 40-character owner) and one per inner node, in the same order.
void BM_UtxoRootSha3CallsOnly(benchmark::State& state) {
    constexpr size_t kLeafSize = 112;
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

// The same hashing in the groups the root really hashes: the parallel
// Keccak form's width of records per call, leaves first, then each level.
void BM_UtxoRootSha3BatchedCallsOnly(benchmark::State& state) {
    constexpr size_t kLeafSize = 112;
    const orvane::KeccakParallelForm& form = orvane::bestKeccakParallel();
    std::vector<uint8_t> leaves(kEntries * kLeafSize);
    for (size_t i = 0; i < kEntries; ++i) orvane::endian::storeBE<uint64_t>(&leaves[i * kLeafSize + 19], i);
    std::vector<PoWOrV::Hash32> level(kEntries);
    uint8_t nodes[orvane::kMaxKeccakWidth][83];
    std::span<const uint8_t> messages[orvane::kMaxKeccakWidth];
    for (auto _ : state) {
        for (size_t i = 0; i < kEntries; i += form.width) {
            const unsigned count = static_cast<unsigned>(std::min<size_t>(form.width, kEntries - i));
            for (unsigned k = 0; k < count; ++k) messages[k] = {&leaves[(i + k) * kLeafSize], kLeafSize};
            orvane::sha3_256OneBlock(form, messages, count, &level[i]);
        }
        for (size_t width = kEntries; width > 1;) {
            size_t next = 0;
            for (size_t i = 0; i < width; i += 2 * form.width) {
                unsigned count = 0;
                for (size_t pair = i; pair < width && count < form.width; pair += 2, ++count) {
                    std::memcpy(nodes[count], "ORVANE_UTXO_NODE_V1", 19);
                    std::memcpy(nodes[count] + 19, level[pair].data(), 32);
                    std::memcpy(nodes[count] + 51, level[pair + 1 < width ? pair + 1 : pair].data(), 32);
                    messages[count] = {nodes[count], 83};
                }
                orvane::sha3_256OneBlock(form, messages, count, &level[next]);
                next += count;
            }
            width = next;
        }
        benchmark::DoNotOptimize(level.front());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEntries));
    state.SetLabel(form.name);
}
BENCHMARK(BM_UtxoRootSha3BatchedCallsOnly)->Unit(benchmark::kMillisecond);

// The encoder over a root computed once.
// Argument 0: a set built in random order; 1: the same set as restored from a snapshot.
const UTXOSet& benchmarkSet(const benchmark::State& state) {
    return state.range(0) == 0 ? millionEntries() : restoredMillionEntries();
}

void BM_UtxoSnapshotEncode(benchmark::State& state) {
    const UTXOSet& set = benchmarkSet(state);
    const std::string root = UtxoRoot::calculateUtxoRoot(set);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string snapshot = UtxoSnapshot::encode(100000, kAnchorHash, root, set);
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_UtxoSnapshotEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What an export does under its locks: the entries written once, the root
// taken from them on every core, then the header. Timed on the wall clock,
// since the root's hashing runs on other threads too.
void BM_UtxoSnapshotExportWithRoot(benchmark::State& state) {
    const UTXOSet& set = benchmarkSet(state);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string snapshot = UtxoSnapshot::finish(UtxoSnapshot::encodeBody(set), 100000, kAnchorHash);
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_UtxoSnapshotExportWithRoot)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same export on one thread, as it was: the root over the map, then the encoding.
void BM_UtxoSnapshotExportWithMapRoot(benchmark::State& state) {
    const UTXOSet& set = benchmarkSet(state);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string snapshot = UtxoSnapshot::encode(100000, kAnchorHash, UtxoRoot::calculateUtxoRoot(set), set);
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_UtxoSnapshotExportWithMapRoot)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole reader: every check, the map, and the root (taken from the
// entries, which stand in order, on every core). On the wall clock.
void BM_UtxoSnapshotParse(benchmark::State& state) {
    const UTXOSet& set = millionEntries();
    const std::string snapshot = UtxoSnapshot::encode(100000, kAnchorHash, UtxoRoot::calculateUtxoRoot(set), set);
    UTXOSet out;
    for (auto _ : state) {
        UtxoSnapshot::Header header;
        if (!UtxoSnapshot::decode(snapshot, out, header)) state.SkipWithError("snapshot refused");
        benchmark::DoNotOptimize(out.size());
        // The reader's caller keeps the set; its release is not reading.
        state.PauseTiming();
        out = UTXOSet();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(snapshot.size()));
}
BENCHMARK(BM_UtxoSnapshotParse)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
