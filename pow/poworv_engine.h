// Engine-internal state and helpers of the mining side: the globals of the
// engine context and of the dataset, and the pieces the miners share. The
// context values are guarded by g_contextMutex; the dataset values by
// g_contextMutex and then g_ramMutex for writers. Not for use outside pow/.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pow/poworv.h"
#include "pow/worker_crew.h"

namespace PoWOrV {

// ---- Engine context ----
extern std::vector<uint8_t> g_header;  // guarded by g_contextMutex
extern uint32_t g_bits;                // guarded by g_contextMutex
extern Hash32 g_target;                // guarded by g_contextMutex; big-endian
extern int g_deviceIndex;              // guarded by g_contextMutex
extern std::recursive_mutex g_contextMutex;

// ---- Dataset ----
extern std::vector<uint64_t> ramBuffer;  // guarded by g_contextMutex, then g_ramMutex
extern std::vector<uint8_t> lastSeed;    // guarded by g_ramMutex
extern uint64_t lastSizeMB;              // guarded by g_ramMutex
extern std::atomic<uint64_t> ramBufferGeneration;
extern std::mutex g_ramMutex;

// The 32-byte big-endian target of compact bits (zero for an exponent above 32).
[[nodiscard]] Hash32 expandTarget(uint32_t bits) noexcept;

// True when the hash, read big-endian, is at most the target.
[[nodiscard]] bool meetsTarget(const Hash32& hash, const Hash32& target) noexcept;

// Nonces one CPU worker walks at once, their reads overlapping. Sixteen is
// also each worker's share of a mining batch, so one group covers it.
// Measured over the 2 GiB dataset, thirty-two gained nothing and eight was
// slower on one thread and on larger batches.
inline constexpr size_t kCpuNoncesInFlight = 16;

// Worker threads of a CPU search: 0 asks for the machine's threads less one
// (all of them on one- or two-thread machines), any request is held to 1..64,
// and never more workers than nonces.
[[nodiscard]] uint32_t cpuWorkerCount(uint32_t requested, uint32_t count, unsigned hardwareThreads) noexcept;

// The PoWOrV hash over the given words (N = words.size(), not empty) with a
// walk of `steps`: the in-memory form that finalizeCPU and every GPU re-check use.
[[nodiscard]] Hash32 hashOverDataset(uint64_t nonce, const Hash32& h1, uint32_t steps,
                                     const std::vector<uint64_t>& words) noexcept;

// The CPU search without taking the mutex or preparing the dataset; the
// caller holds g_contextMutex. Throws std::logic_error for an empty dataset
// and std::system_error when no worker can be started.
[[nodiscard]] GPUResult mineCPUPrepared(uint64_t start, uint32_t count, uint32_t threads, std::atomic<bool>& stop);
// The same on the crew's threads, started as needed and kept after the call.
[[nodiscard]] GPUResult mineCPUPrepared(WorkerCrew& crew, uint64_t start, uint32_t count, uint32_t threads,
                                        std::atomic<bool>& stop);

}  // namespace PoWOrV
