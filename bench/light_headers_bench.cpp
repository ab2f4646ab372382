// The light client's proof-of-work re-check with the real low-memory
// verifier: headers per second of one 512-header batch (the most one
// request brings) on 1, 2, 4 and 8 threads. The headers are block-like
// 164-byte headers at the base difficulty; their expected hashes are
// computed once, so every run re-checks a batch that passes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "consensus/Block.h"
#include "net/light_wallet/LightHeaderChain.h"
#include "pow/poworv.h"
#include "pow/sha3_digest.h"

namespace {

constexpr size_t kBatch = 512;

const std::vector<orvane::net::LightPowCheck>& batch() {
    static const std::vector<orvane::net::LightPowCheck> checks = [] {
        std::vector<orvane::net::LightPowCheck> made;
        Block block(1, 1789328622, "bench", std::string(64, '0'));
        block.merkleRoot = std::string(64, 'a');
        block.stateRoot = std::string(64, 'b');
        for (size_t i = 0; i < kBatch; ++i) {
            block.index = static_cast<int32_t>(i + 1);
            block.timestamp += 300;
            const std::vector<uint8_t> header = block.buildPowHeader();
            const std::string hash = PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(header, block.bits, i));
            made.push_back({header, block.bits, i, hash});
        }
        return made;
    }();
    return checks;
}

void BM_VerifyPowParallel(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const auto& checks = batch();
    for (auto _ : state) {
        if (!orvane::net::verifyPowParallelOn(checks, threads)) throw std::runtime_error("re-check failed");
    }
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * checks.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyPowParallel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
