// The persistent GPU mining context and the GPU and hybrid miners. One
// context per process (g_gpu, engine-internal), built once per device,
// dataset and walk length and guarded by the context mutex. Every GPU
// problem reports false or "not found"; the caller then mines on the CPU.
#pragma once

#include <cstdint>

#include "pow/poworv_result.h"

namespace PoWOrV {

class WorkerCrew;

// True when GPU mining is usable: reuses or (re)builds the context for the
// current device, dataset, header, target and walk length and checks one
// nonce against the CPU. A header longer than the kernel's 248-byte buffer
// counts as no GPU.
[[nodiscard]] bool gpuInitPersistent();

// Copies the current header and target into the context; false when the
// context is not ready, the header no longer fits the kernel or a copy fails.
[[nodiscard]] bool gpuUpdateHeaderAndTarget();

// Releases every OpenCL object of the context and resets it.
void gpuShutdownPersistent();

// The GPU search over start .. start + count - 1; every winner is re-checked
// on the CPU before it is reported.
[[nodiscard]] GPUResult mineGPUFullPersistent(uint64_t start, uint32_t count);

// The GPU over [start, start + gpuCount) beside the CPU over the next
// cpuCount nonces; a GPU winner is preferred. Throws what the CPU task throws.
[[nodiscard]] GPUResult mineHybridFullPersistent(uint64_t start, uint32_t gpuCount, uint32_t cpuCount,
                                                 uint32_t cpuThreads);
// The same with the CPU share run by the caller's crew, whose threads outlive the call.
[[nodiscard]] GPUResult mineHybridFullPersistent(WorkerCrew& crew, uint64_t start, uint32_t gpuCount,
                                                 uint32_t cpuCount, uint32_t cpuThreads);

}  // namespace PoWOrV
