// CPU mining over the real 2048 MiB dataset (hashes per second on one
// thread and on all threads) and the dataset's generation time. Each nonce
// is 1024 dependent reads from random places in 2 GiB, so the figures are
// bound by memory latency. The first benchmark builds the dataset once
// (about a minute and a half on the CPU); the others reuse it.
#include <limits>
#include <thread>

#include <benchmark/benchmark.h>

#include "pow/poworv.h"
#include "pow/poworv_engine.h"

namespace {

std::vector<uint8_t> blockLikeHeader() {
    std::vector<uint8_t> header = {'O', 'R', 'V', 'P', 'O', 'W', '1', 0};
    for (uint8_t i = 0; header.size() < 164; ++i) header.push_back(static_cast<uint8_t>(i * 29 + 3));
    return header;
}

void BM_DatasetGeneration2048MiB(benchmark::State& state) {
    for (auto _ : state) {
        PoWOrV::freeRamBuffer();
        PoWOrV::generateRamBuffer(2048, 2048, 1024);
    }
    state.counters["words/s"] = benchmark::Counter(268435456.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DatasetGeneration2048MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument: worker threads (0 = the machine's threads less one, as the miner chooses).
void BM_MineCPU(benchmark::State& state) {
    PoWOrV::generateRamBuffer(2048, 2048, 1024);  // a cache hit after the generation benchmark
    PoWOrV::init(blockLikeHeader());
    PoWOrV::setDifficulty(0x1e00ffff);  // base profile; a win is about one nonce in 2^24
    const auto threads = static_cast<uint32_t>(state.range(0));
    const uint32_t workers = PoWOrV::cpuWorkerCount(threads, std::numeric_limits<uint32_t>::max(),
                                                    std::thread::hardware_concurrency());
    const uint32_t batch = 64 * workers;
    uint64_t nonce = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PoWOrV::mineCPU(nonce, batch, threads));
        nonce += batch;
    }
    state.counters["workers"] = workers;
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(nonce), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineCPU)->Arg(1)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
