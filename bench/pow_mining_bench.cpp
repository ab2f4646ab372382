// CPU mining over the real 2048 MiB dataset (hashes per second on one
// thread and on all threads, and with the mining loop's own batches beside
// the read latency that bounds them) and the dataset's generation time.
// Each nonce is 1024 dependent reads from random places in 2 GiB, so the
// figures are bound by memory latency. The first benchmark builds the
// dataset once; the others reuse it.
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "consensus/BlockMiningPlan.h"
#include "pow/poworv.h"
#include "pow/poworv_engine.h"
#include "pow/poworv_walk.h"
#include "pow/worker_crew.h"

namespace {

constexpr uint32_t kBaseBits = 0x1e00ffff;  // base profile: 2048 MiB, 1024 steps; a win about one nonce in 2^24
constexpr uint32_t kBaseSteps = 1024;

std::vector<uint8_t> blockLikeHeader() {
    std::vector<uint8_t> header = {'O', 'R', 'V', 'P', 'O', 'W', '1', 0};
    for (uint8_t i = 0; header.size() < 164; ++i) header.push_back(static_cast<uint8_t>(i * 29 + 3));
    return header;
}

void prepareBaseProfile() {
    PoWOrV::generateRamBuffer(2048, 2048, kBaseSteps);  // a cache hit after the generation benchmark
    PoWOrV::init(blockLikeHeader());
    PoWOrV::setDifficulty(kBaseBits);
}

void BM_DatasetGeneration2048MiB(benchmark::State& state) {
    for (auto _ : state) {
        PoWOrV::freeRamBuffer();
        PoWOrV::generateRamBuffer(2048, 2048, kBaseSteps);
    }
    state.counters["words/s"] = benchmark::Counter(268435456.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DatasetGeneration2048MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument: worker threads (0 = the machine's threads less one, as the miner chooses).
void BM_MineCPU(benchmark::State& state) {
    prepareBaseProfile();
    const auto threads = static_cast<uint32_t>(state.range(0));
    const uint32_t workers = PoWOrV::cpuWorkerCount(threads, std::numeric_limits<uint32_t>::max(),
                                                    std::thread::hardware_concurrency());
    const uint32_t batch = 64 * workers;
    PoWOrV::WorkerCrew crew;
    uint64_t nonce = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PoWOrV::mineCPU(crew, nonce, batch, threads));
        nonce += batch;
    }
    state.counters["workers"] = workers;
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(nonce), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineCPU)->Arg(1)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Nanoseconds per read of a chain of dependent reads from random places in
// the dataset: each read's word picks the next place, as a walk step does.
double dependentReadNanoseconds(const std::vector<uint64_t>& words, uint64_t reads) {
    const PoWOrV::detail::WordIndexReducer reduce(words.size());
    uint64_t at = 12345;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t r = 0; r < reads; ++r) at = reduce(words[at] + r);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(at);
    return elapsed.count() / static_cast<double>(reads);
}

// The share of the dataset's bytes that the kernel backs with huge pages:
// AnonHugePages summed over the mappings that overlap it in /proc/self/smaps
// (the huge-page advice splits the allocation at the first 2 MiB boundary).
double hugePageShare(const std::vector<uint64_t>& words) {
    const auto begin = reinterpret_cast<uintptr_t>(words.data());
    const uintptr_t end = begin + words.size() * sizeof(uint64_t);
    std::ifstream smaps("/proc/self/smaps");
    bool overlaps = false;
    double hugeKiB = 0;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> low >> dash >> high && dash == '-') {
            overlaps = low < end && begin < high;
            continue;
        }
        if (overlaps && line.starts_with("AnonHugePages:")) hugeKiB += std::stod(line.substr(line.find(':') + 1));
    }
    return hugeKiB * 1024.0 / static_cast<double>(end - begin);
}

// The mining loop's CPU batches (its plan for this machine: the threads
// less one, 16 nonces a worker) on one crew kept for the whole run, beside
// the dependent-read latency over the same dataset. A worker keeps
// `nonces_in_flight` reads outstanding per step, so the memory allows about
// workers x in_flight / (steps x latency) hashes per second; the ratio says
// how much of that the miner reaches.
void BM_MiningAgainstReadLatency(benchmark::State& state) {
    prepareBaseProfile();
    const auto& words = PoWOrV::getRamBufferRef();
    const double latencyNs = dependentReadNanoseconds(words, 2000000);
    const MiningPlan plan = planMining(std::thread::hardware_concurrency(), kBaseSteps);
    const uint32_t workers = PoWOrV::cpuWorkerCount(plan.cpuThreads, plan.cpuBatch, std::thread::hardware_concurrency());
    const double inFlight =
        std::min<double>(PoWOrV::kCpuNoncesInFlight, static_cast<double>(plan.cpuBatch) / workers);

    PoWOrV::WorkerCrew crew;
    uint64_t nonce = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PoWOrV::mineCPU(crew, nonce, plan.cpuBatch, plan.cpuThreads));
        nonce += plan.cpuBatch;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double hashesPerSecond = static_cast<double>(nonce) / elapsed.count();
    const double latencyBound = workers * inFlight / (kBaseSteps * latencyNs * 1e-9);

    state.counters["hashes_per_s"] = hashesPerSecond;
    state.counters["read_latency_ns"] = latencyNs;
    state.counters["workers"] = workers;
    state.counters["batch_nonces"] = plan.cpuBatch;
    state.counters["nonces_in_flight"] = inFlight;
    state.counters["latency_bound_hashes_per_s"] = latencyBound;
    state.counters["ratio_to_latency_bound"] = hashesPerSecond / latencyBound;
    state.counters["dataset_huge_page_share"] = hugePageShare(words);
}
BENCHMARK(BM_MiningAgainstReadLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
