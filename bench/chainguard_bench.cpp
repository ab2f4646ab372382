// ChainGuard training throughput: one advance is a full training step plus
// the publication of its 1352-byte checkpoint (state encoding and one
// SHA3-256). The node replays the whole chain through it at every start.
// Also the cost of judging one offered checkpoint, which peers can trigger.
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "consensus/AI_Neural_Link.h"

namespace {

std::vector<std::string> blockHashes(size_t count) {
    std::vector<std::string> hashes;
    hashes.reserve(count);
    for (size_t i = 0; i < count; ++i) hashes.push_back(ChainGuardV1::sha3Hex("block-" + std::to_string(i)));
    return hashes;
}

void BM_ChainGuardAdvanceWithPublication(benchmark::State& state) {
    const auto hashes = blockHashes(1024);
    ChainGuardNeural model;
    if (!model.initialize()) {
        state.SkipWithError("ChainGuard model did not initialise");
        return;
    }
    std::string tip = model.status().tipHash;
    uint32_t height = 0;
    for (auto _ : state) {
        ++height;
        std::array<int, 8> features{};
        for (size_t k = 0; k < features.size(); ++k) features[k] = static_cast<int>((height * 37 + k * 101) % 1025);
        const std::string& next = hashes[height % hashes.size()];
        if (!model.advance(features, height, tip, next)) {
            state.SkipWithError("advance refused");
            return;
        }
        tip = next;
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChainGuardAdvanceWithPublication);

void BM_ChainGuardOfferAtReachedHeight(benchmark::State& state) {
    ChainGuardNeural model;
    if (!model.initialize()) {
        state.SkipWithError("ChainGuard model did not initialise");
        return;
    }
    const std::string own = model.checkpoint();
    for (auto _ : state) benchmark::DoNotOptimize(model.offerCheckpoint(own, false));
    state.counters["offers/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChainGuardOfferAtReachedHeight);

}  // namespace
