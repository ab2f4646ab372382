// The GPU batch over the persistent context and the hybrid GPU + CPU miner.
#include <future>
#include <iostream>

#include "pow/opencl_test_hooks.h"
#include "pow/poworv_engine.h"
#include "pow/poworv_gpu_context.h"

namespace PoWOrV {

// Failures, an unready context and a zero count all return the empty result, so callers cannot
// tell them from a batch without a winner. The mutex must be recursive, since the hybrid miner
// already holds it here and it is locked again below.
GPUResult mineGPUFullPersistent(uint64_t start, uint32_t count) {
    std::lock_guard lock(g_contextMutex);
    if (!g_gpu.contextReady || count == 0) return GPUResult{};

    const cl_uint zero = 0;
    const cl_ulong nonceStart = start;
    const size_t globalSize = count;
    cl_uint flag = 0;
    // The claim flag outlives a batch in the persistent buffer; unless cleared first, an old claim
    // would read as a new find. Only argument 2, the start nonce, changes here; the kernel keeps
    // its others between calls.
    if (clEnqueueWriteBuffer(g_gpu.queue, g_gpu.foundBuffer, CL_TRUE, 0, sizeof(zero), &zero, 0, nullptr, nullptr) !=
            CL_SUCCESS ||
        clSetKernelArg(g_gpu.kernel, 2, sizeof(cl_ulong), &nonceStart) != CL_SUCCESS ||
        clEnqueueNDRangeKernel(g_gpu.queue, g_gpu.kernel, 1, nullptr, &globalSize, nullptr, 0, nullptr, nullptr) !=
            CL_SUCCESS ||
        clFinish(g_gpu.queue) != CL_SUCCESS ||
        clEnqueueReadBuffer(g_gpu.queue, g_gpu.foundBuffer, CL_TRUE, 0, sizeof(flag), &flag, 0, nullptr, nullptr) !=
            CL_SUCCESS ||
        flag == 0) {
        return GPUResult{};
    }
    cl_ulong nonce = 0;
    Hash32 gpuHash{};
    if (clEnqueueReadBuffer(g_gpu.queue, g_gpu.nonceBuffer, CL_TRUE, 0, sizeof(nonce), &nonce, 0, nullptr, nullptr) !=
            CL_SUCCESS ||
        clEnqueueReadBuffer(g_gpu.queue, g_gpu.hashBuffer, CL_TRUE, 0, 32, gpuHash.data(), 0, nullptr, nullptr) !=
            CL_SUCCESS) {
        return GPUResult{};
    }
    opencl::hooks::afterReadback(opencl::hooks::Readback::MinedHash, gpuHash.data(), gpuHash.size());

    // A GPU answer is believed only when the CPU reproduces it.
    std::lock_guard recheck(g_contextMutex);
    // finalizeCPU takes neither bits nor dataset, so the engine state it works from has to match
    // g_bits first.
    ensureRamBufferReady(g_bits);
    const Hash32 h1 = calculateH1ForHeader(g_header, nonce);
    const Hash32 cpuHash = finalizeCPU(nonce, h1);
    // Equality catches a wrong device hash, the target test a wrong device comparison.
    if (cpuHash == gpuHash && meetsTarget(cpuHash, g_target)) return GPUResult{true, nonce, h1, cpuHash};
    std::cerr << "[PoWOrV] GPU/CPU consensus mismatch for nonce " << nonce << "; discarding GPU result.\n";
    return GPUResult{};
}

GPUResult mineHybridFullPersistent(uint64_t start, uint32_t gpuCount, uint32_t cpuCount, uint32_t cpuThreads) {
    WorkerCrew crew;
    return mineHybridFullPersistent(crew, start, gpuCount, cpuCount, cpuThreads);
}

// With start 1000, gpuCount 600 and cpuCount 200, the CPU task begins at nonce 1600 and covers up
// to 1799.
GPUResult mineHybridFullPersistent(WorkerCrew& crew, uint64_t start, uint32_t gpuCount, uint32_t cpuCount,
                                   uint32_t cpuThreads) {
    std::lock_guard lock(g_contextMutex);
    ensureRamBufferReady(g_bits);
    if (cpuCount == 0) return mineGPUFullPersistent(start, gpuCount);
    std::atomic<bool> stop{false};
    if (gpuCount == 0) return mineCPUPrepared(crew, start, cpuCount, cpuThreads, stop);

    // The CPU task reads the engine state this thread keeps stable by holding the mutex.
    auto cpuTask = std::async(std::launch::async, [&crew, &stop, start, gpuCount, cpuCount, cpuThreads] {
        return mineCPUPrepared(crew, start + gpuCount, cpuCount, cpuThreads, stop);
    });
    GPUResult gpu{};
    try {
        gpu = mineGPUFullPersistent(start, gpuCount);
    } catch (...) {
        // The task holds references to stop and crew, so it must end before this frame unwinds.
        stop.store(true);
        cpuTask.wait();
        throw;
    }
    if (gpu.found) stop.store(true);
    // get() waits for the task and rethrows its exception, even when the GPU has already won.
    const GPUResult cpu = cpuTask.get();
    return gpu.found ? gpu : cpu;
}

}  // namespace PoWOrV
