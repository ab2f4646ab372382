// The low-memory verifier against its natural bound: one verification costs
// about (steps + 4) SHA3-256 evaluations of 40 bytes, so each run also times
// that many plain SHA3-256 calls and reports verify time / bound time as
// "ratio" (the verifier is expected to stay within 1.15).
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "pow/poworv.h"
#include "pow/poworv_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> blockLikeHeader() {
    std::vector<uint8_t> header = {'O', 'R', 'V', 'P', 'O', 'W', '1', 0};
    for (uint8_t i = 0; header.size() < 164; ++i) header.push_back(static_cast<uint8_t>(i * 29 + 3));
    return header;
}

double secondsOfSha3Bound(uint32_t calls) {
    std::array<uint8_t, 40> message{};
    const auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) {
        const auto digest = PoWOrV::finalHashSHA3(std::span<const uint8_t>(message));
        message[0] = digest[0];  // chained so that no call can be skipped
        message[1] = static_cast<uint8_t>(i);
    }
    benchmark::DoNotOptimize(message);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_VerifyHashLowMemory(benchmark::State& state) {
    const auto bits = static_cast<uint32_t>(state.range(0));
    const uint32_t steps = PoWOrV::profileForBits(bits).steps;
    const auto header = blockLikeHeader();
    uint64_t nonce = 0;
    double verifySeconds = 0;
    double boundSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(PoWOrV::verifyHashLowMemory(header, bits, nonce++));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        verifySeconds += elapsed;
        boundSeconds += secondsOfSha3Bound(steps + 4);
    }
    state.counters["steps"] = steps;
    state.counters["bound_us"] = 1e6 * boundSeconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = verifySeconds / boundSeconds;
    state.counters["verifications/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyHashLowMemory)
    ->Arg(0x1e00ffff)
    ->Arg(0x150123ff)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
