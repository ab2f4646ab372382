// The engine's one persistent GPU record, g_gpu, guarded by g_contextMutex.
// Plain OpenCL handles: gpuShutdownPersistent releases them (in the order
// buffers, kernel, program, queue, context) and resets the record, so
// nothing is released by a destructor after the OpenCL driver is gone at exit.
#pragma once

#include <cstdint>

#include "pow/opencl_support.h"
#include "pow/sha3_digest.h"

namespace PoWOrV {

struct PersistentGpuContext {
    bool contextReady = false;  // complete and passed its self-test
    int deviceIndex = -1;       // the g_deviceIndex it was built for
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;  // built from FULL_KERNEL
    cl_kernel kernel = nullptr;    // poworv_full_kernel
    cl_mem headerBuffer = nullptr;
    cl_mem datasetBuffer = nullptr;
    cl_mem targetBuffer = nullptr;
    cl_mem foundBuffer = nullptr;  // one uint claim flag
    cl_mem nonceBuffer = nullptr;
    cl_mem hashBuffer = nullptr;
    cl_device_id device = nullptr;
    uint32_t headerLength = 0;
    uint32_t datasetEntries = 0;
    uint32_t walkSteps = 0;
    uint64_t datasetGeneration = 0;  // ramBufferGeneration at upload
};

extern PersistentGpuContext g_gpu;  // guarded by g_contextMutex

// Runs the built context's kernel for the one nonce under an all-accepting
// target (the real target is restored afterwards) and reads back its hash:
// the context's self-test, and the probe tests use to see what the device
// computes for the header it holds. False when an OpenCL call fails or the
// kernel does not claim the nonce. Takes g_contextMutex.
[[nodiscard]] bool gpuHashOfOneNonce(uint64_t nonce, Hash32& hash);

}  // namespace PoWOrV
