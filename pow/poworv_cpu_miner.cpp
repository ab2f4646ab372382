// The PoWOrV hash over the dataset in memory and the multi-threaded CPU nonce search.
#include <stdexcept>
#include <thread>

#include "pow/poworv_engine.h"
#include "pow/poworv_profile.h"
#include "pow/poworv_walk.h"

namespace PoWOrV {
namespace {

constexpr uint32_t kMaxWorkers = 64;

void requireDataset() {
    if (ramBuffer.empty()) throw std::logic_error("PoWOrV RAM dataset is not initialized before CPU finalization");
}

// Shared by the workers of one search.
struct Search {
    uint64_t start;
    uint32_t count;
    uint32_t workers;
    uint32_t steps;
    std::atomic<bool>& stop;
    std::atomic<bool> claimed{false};
    GPUResult result{};
};

// Worker t takes the offsets t, t + T, t + 2T, ... in groups of up to
// kCpuNoncesInFlight. The stop flag is polled before each group and between the
// rounds of its walk, so a stop (or a win by another worker) ends the work
// within one walk step; an interrupted group is dropped unreported. Within a
// group the lowest winning offset is the one claimed.
void searchInterleaved(Search& search, uint32_t worker) noexcept {
    const uint64_t* words = ramBuffer.data();
    const uint64_t wordCount = ramBuffer.size();
    uint64_t offset = worker;
    while (offset < search.count) {
        if (search.stop.load(std::memory_order_relaxed)) return;
        uint64_t nonces[kCpuNoncesInFlight];
        Hash32 h1s[kCpuNoncesInFlight];
        detail::WalkRegisters walks[kCpuNoncesInFlight];
        size_t lanes = 0;
        for (; lanes < kCpuNoncesInFlight && offset < search.count; ++lanes, offset += search.workers) {
            nonces[lanes] = search.start + offset;
            h1s[lanes] = calculateH1ForHeader(g_header, nonces[lanes]);
            walks[lanes] = detail::startWalk(nonces[lanes], h1s[lanes]);
        }
        const auto stopped = [&stop = search.stop]() noexcept { return stop.load(std::memory_order_relaxed); };
        if (!detail::walkInterleavedInMemory(walks, lanes, search.steps, words, wordCount, stopped)) return;
        for (size_t j = 0; j < lanes; ++j) {
            const Hash32 hash = detail::closingDigests(nonces[j], h1s[j], walks[j].acc);
            if (!meetsTarget(hash, g_target)) continue;
            bool expected = false;
            if (search.claimed.compare_exchange_strong(expected, true)) {
                search.result = GPUResult{true, nonces[j], h1s[j], hash};
                search.stop.store(true);
            }
            return;
        }
    }
}

}  // namespace

// The same walk as the low-memory verifier, reading each word from the dataset.
Hash32 hashOverDataset(uint64_t nonce, const Hash32& h1, uint32_t steps, const std::vector<uint64_t>& words) noexcept {
    const uint64_t* data = words.data();
    const uint64_t acc = detail::walkAccumulator(nonce, h1, steps, words.size(),
                                                 [data](uint64_t index) noexcept { return data[index]; });
    return detail::closingDigests(nonce, h1, acc);
}

uint32_t cpuWorkerCount(uint32_t requested, uint32_t count, unsigned hardwareThreads) noexcept {
    uint32_t workers = 0;
    if (requested == 0) {
        if (hardwareThreads > 2) workers = std::min<uint32_t>(hardwareThreads - 1, kMaxWorkers);
        else workers = hardwareThreads == 0 ? 1 : hardwareThreads;
    } else {
        workers = std::clamp<uint32_t>(requested, 1, kMaxWorkers);
    }
    return std::min(workers, count);
}

Hash32 finalizeCPU(uint64_t nonce, const Hash32& h1) {
    requireDataset();
    return hashOverDataset(nonce, h1, profileForBits(g_bits).steps, ramBuffer);
}

Hash32 verifyHash(uint64_t nonce) {
    std::lock_guard lock(g_contextMutex);
    ensureRamBufferReady(g_bits);
    return finalizeCPU(nonce, calculateH1ForHeader(g_header, nonce));
}

GPUResult mineCPUPrepared(WorkerCrew& crew, uint64_t start, uint32_t count, uint32_t threads,
                          std::atomic<bool>& stop) {
    if (count == 0 || stop.load()) return GPUResult{};
    requireDataset();
    Search search{start, count, cpuWorkerCount(threads, count, std::thread::hardware_concurrency()),
                  profileForBits(g_bits).steps, stop};
    crew.run(search.workers, [&search](uint32_t worker) { searchInterleaved(search, worker); });
    return search.result;
}

GPUResult mineCPUPrepared(uint64_t start, uint32_t count, uint32_t threads, std::atomic<bool>& stop) {
    WorkerCrew crew;
    return mineCPUPrepared(crew, start, count, threads, stop);
}

GPUResult mineCPU(WorkerCrew& crew, uint64_t start, uint32_t count, uint32_t threads) {
    std::lock_guard lock(g_contextMutex);
    ensureRamBufferReady(g_bits);
    std::atomic<bool> stop{false};
    return mineCPUPrepared(crew, start, count, threads, stop);
}

GPUResult mineCPU(uint64_t start, uint32_t count, uint32_t threads) {
    WorkerCrew crew;
    return mineCPU(crew, start, count, threads);
}

}  // namespace PoWOrV
