// The 2048 MiB dataset's generation on the CPU beside the cost of one
// dataset word (one Keccak-f digest) on the parallel Keccak form it uses:
// with the words computed back to back in the cache, what remains of the
// generation's time is memory, page faults and bookkeeping. Then every
// form's and the scalar routine's word rate, for comparison.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/QuietOutput.h"
#include "crypto/keccak_parallel.h"
#include "pow/poworv.h"
#include "pow/poworv_dataset_lanes.h"
#include "pow/poworv_walk.h"

namespace {

using PoWOrV::detail::SeedLanes;

constexpr uint64_t kDatasetWords = 268435456;  // 2048 MiB
constexpr size_t kCachedWords = 4096;          // 32 KiB: stays in the first-level cache

const SeedLanes& seedOf2048() {
    static const SeedLanes seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(2048, 1024));
    return seed;
}

// Seconds per word of `form`, over `words` words computed into a cache-sized buffer.
double secondsPerWord(const orvane::KeccakParallelForm& form, uint64_t words) {
    std::vector<uint64_t> buffer(kCachedWords);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t first = 0; first < words; first += kCachedWords) {
        PoWOrV::detail::fillDatasetWords(form, seedOf2048(), first, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(words);
}

// One run: the whole generation (release and allocation included, as a
// caller waits for it) between two measurements of the digest cost of the
// form the CPU generation uses; their mean is the cost compared against, so
// that a change of load on a shared machine shows as a gap between them.
void BM_DatasetGenerationAgainstDigestCost(benchmark::State& state) {
    const orvane::KeccakParallelForm& form = orvane::bestKeccakParallel();
    state.SetLabel(form.name);
    constexpr uint64_t kDigestSample = uint64_t{1} << 24;
    double generationSeconds = 0;
    double digestBefore = 0;
    double digestAfter = 0;
    for (auto _ : state) {
        digestBefore = secondsPerWord(form, kDigestSample);
        {
            const orvane::bench::QuietOutput quiet;
            PoWOrV::freeRamBuffer();
            const auto start = std::chrono::steady_clock::now();
            PoWOrV::generateRamBuffer(2048, 2048, 1024);
            generationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            PoWOrV::freeRamBuffer();
        }
        digestAfter = secondsPerWord(form, kDigestSample);
    }
    const double digestSeconds = (digestBefore + digestAfter) / 2;
    const double digestsOnlySeconds = static_cast<double>(kDatasetWords) * digestSeconds;
    state.counters["generation_s"] = generationSeconds;
    state.counters["digest_ns"] = digestSeconds * 1e9;
    state.counters["digest_ns_before"] = digestBefore * 1e9;
    state.counters["digest_ns_after"] = digestAfter * 1e9;
    state.counters["digests_only_s"] = digestsOnlySeconds;
    state.counters["generation_per_digests_only"] = generationSeconds / digestsOnlySeconds;
}
BENCHMARK(BM_DatasetGenerationAgainstDigestCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The argument picks a form of availableKeccakParallel(): 0 portable, then the vector forms.
void BM_DatasetWordsOnForm(benchmark::State& state) {
    static const auto forms = orvane::availableKeccakParallel();
    const auto& form = *forms[std::min<size_t>(static_cast<size_t>(state.range(0)), forms.size() - 1)];
    state.SetLabel(form.name);
    std::vector<uint64_t> buffer(kCachedWords);
    uint64_t first = 0;
    for (auto _ : state) {
        PoWOrV::detail::fillDatasetWords(form, seedOf2048(), first, buffer);
        benchmark::DoNotOptimize(buffer.data());
        first += kCachedWords;
    }
    state.SetItemsProcessed(static_cast<int64_t>(first));  // items are dataset words
}
BENCHMARK(BM_DatasetWordsOnForm)->Apply([](benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("form");
    for (size_t i = 0; i < orvane::availableKeccakParallel().size(); ++i) benchmark->Arg(static_cast<int64_t>(i));
});

void BM_DatasetWordsScalar(benchmark::State& state) {
    std::vector<uint64_t> buffer(kCachedWords);
    uint64_t first = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < buffer.size(); ++k) buffer[k] = PoWOrV::detail::datasetWord(seedOf2048(), first + k);
        benchmark::DoNotOptimize(buffer.data());
        first += kCachedWords;
    }
    state.SetItemsProcessed(static_cast<int64_t>(first));
}
BENCHMARK(BM_DatasetWordsScalar);

}  // namespace
