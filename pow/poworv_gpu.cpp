// The persistent GPU context: build, self-test, header and target refresh, release.
#include <iostream>
#include <limits>

#include "pow/embedded_kernels.h"
#include "pow/opencl_support.h"
#include "pow/opencl_test_hooks.h"
#include "pow/poworv_engine.h"
#include "pow/poworv_gpu_context.h"
#include "pow/poworv_profile.h"

namespace PoWOrV {

// Holds raw OpenCL handles that no destructor here is relied on to release; gpuShutdownPersistent
// does that. Access is under g_contextMutex.
PersistentGpuContext g_gpu;

namespace {

constexpr uint64_t kSelfTestNonce = 0x50574F4F52560001ULL;

// Nulling the handle makes a second call do nothing, which lets shutdown run on a half-built or
// already released context.
template <typename Handle, typename Release>
void releaseHandle(Handle& handle, Release release) noexcept {
    if (handle != nullptr) release(handle);
    handle = nullptr;
}

[[nodiscard]] bool headerFitsKernel(const std::vector<uint8_t>& header) noexcept {
    return header.size() <= EmbeddedKernels::MAX_KERNEL_HEADER_BYTES;
}

// Tears down whatever part of the context exists, then returns false so that a caller can report,
// clean up and leave in one statement.
[[nodiscard]] bool fail(const char* message) {
    std::cerr << message << '\n';
    gpuShutdownPersistent();
    return false;
}

// Returns null on failure. clCreateBuffer takes a non-const host pointer, hence the cast; with
// CL_MEM_COPY_HOST_PTR the bytes are copied during the call, so the source need not outlive it.
[[nodiscard]] cl_mem createBuffer(cl_mem_flags flags, size_t bytes, const void* source) {
    cl_int status = CL_SUCCESS;
    cl_mem buffer = clCreateBuffer(g_gpu.context, flags, bytes, const_cast<void*>(source), &status);
    if (status != CL_SUCCESS) {
        releaseHandle(buffer, clReleaseMemObject);
        return nullptr;
    }
    return buffer;
}

// Tries all six buffers before testing any. Those that failed are null and the rest stay in g_gpu,
// where the caller's fail() releases them. OpenCL refuses a buffer of zero bytes, so an empty
// header ends here with false.
[[nodiscard]] bool createBuffers() {
    const cl_uint zero = 0;
    const cl_mem_flags copyIn = CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR;
    g_gpu.headerBuffer = createBuffer(copyIn, g_header.size(), g_header.data());
    g_gpu.datasetBuffer = createBuffer(copyIn, ramBuffer.size() * sizeof(uint64_t), ramBuffer.data());
    g_gpu.targetBuffer = createBuffer(copyIn, g_target.size(), g_target.data());
    g_gpu.foundBuffer = createBuffer(CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(zero), &zero);
    g_gpu.nonceBuffer = createBuffer(CL_MEM_WRITE_ONLY, sizeof(cl_ulong), nullptr);
    g_gpu.hashBuffer = createBuffer(CL_MEM_WRITE_ONLY, 32, nullptr);
    return g_gpu.headerBuffer && g_gpu.datasetBuffer && g_gpu.targetBuffer && g_gpu.foundBuffer &&
           g_gpu.nonceBuffer && g_gpu.hashBuffer;
}

// Kept apart from the other arguments because gpuUpdateHeaderAndTarget must bind these two again
// after replacing the header buffer.
[[nodiscard]] bool setHeaderArguments() {
    return clSetKernelArg(g_gpu.kernel, 0, sizeof(cl_mem), &g_gpu.headerBuffer) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 1, sizeof(cl_uint), &g_gpu.headerLength) == CL_SUCCESS;
}

// Argument 2, the start nonce, is left out because it belongs to each launch; gpuHashOfOneNonce
// sets it just before enqueueing.
[[nodiscard]] bool setFixedArguments() {
    return setHeaderArguments() &&
           clSetKernelArg(g_gpu.kernel, 3, sizeof(cl_mem), &g_gpu.datasetBuffer) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 4, sizeof(cl_uint), &g_gpu.datasetEntries) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 5, sizeof(cl_uint), &g_gpu.walkSteps) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 6, sizeof(cl_mem), &g_gpu.targetBuffer) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 7, sizeof(cl_mem), &g_gpu.foundBuffer) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 8, sizeof(cl_mem), &g_gpu.nonceBuffer) == CL_SUCCESS &&
           clSetKernelArg(g_gpu.kernel, 9, sizeof(cl_mem), &g_gpu.hashBuffer) == CL_SUCCESS;
}

// One work-item under the all-0xff target must claim the test nonce and give the CPU's hash.
[[nodiscard]] bool selfTestPasses() {
    Hash32 gpuHash{};
    if (!gpuHashOfOneNonce(kSelfTestNonce, gpuHash)) return fail("[PoWOrV GPU SELFTEST] Kernel execution failed.");
    if (gpuHash != finalizeCPU(kSelfTestNonce, calculateH1ForHeader(g_header, kSelfTestNonce))) {
        return fail("[PoWOrV GPU SELFTEST] GPU hash differs from canonical CPU hash. Mining is disabled on this device.");
    }
    std::cerr << "[PoWOrV GPU SELFTEST] GPU and CPU pipelines match.\n";
    return true;
}

// Steps 3 onwards of an initialisation: device, program, buffers, arguments, self-test.
[[nodiscard]] bool buildContext(uint64_t generation, uint32_t steps) {
    // The early returns below skip fail() because nothing has been made yet, and gpuInitPersistent
    // has already released any earlier context.
    const opencl::Discovery discovery = opencl::discoverDevices(opencl::miningDeviceType());
    if (!discovery.platformFound) {
        std::cerr << "[PoWOrV GPU PERSIST] No OpenCL platform found.\n";
        return false;
    }
    if (discovery.devices.empty()) {
        std::cerr << "[PoWOrV GPU PERSIST] No GPU device found across all platforms.\n";
        return false;
    }
    const size_t count = discovery.devices.size();
    size_t chosen = 0;
    if (g_deviceIndex >= 0 && static_cast<size_t>(g_deviceIndex) < count) {
        chosen = static_cast<size_t>(g_deviceIndex);
        std::cerr << "[PoWOrV GPU PERSIST] \u2713 Using device " << chosen << " (out of " << count << " GPUs)\n";
    } else {
        std::cerr << "[PoWOrV GPU PERSIST WARNING] Requested device " << g_deviceIndex
                  << " not available (total: " << count << "), using device 0\n";
    }
    g_gpu.device = discovery.devices[chosen];

    opencl::DeviceSession session = opencl::openSession(g_gpu.device);
    // Each handle moves into g_gpu as soon as it is known to be good, so fail() can release it.
    // What has not moved yet stays with the session object.
    if (!session.context) return fail("[PoWOrV GPU PERSIST] Failed to create OpenCL context.");
    g_gpu.context = session.context.release();
    if (!session.queue) return fail("[PoWOrV GPU PERSIST] Failed to create OpenCL queue.");
    g_gpu.queue = session.queue.release();

    std::cerr << "[PoWOrV GPU PERSIST] Using embedded kernel source\n";
    bool created = false;
    std::string buildLog;
    opencl::Program program =
        opencl::buildProgram(g_gpu.context, g_gpu.device, EmbeddedKernels::FULL_KERNEL, created, buildLog);
    if (!created) return fail("[PoWOrV GPU PERSIST] Failed to create OpenCL program.");
    if (!program) {
        std::cerr << "[PoWOrV GPU PERSIST] Build error:\n" << buildLog << '\n';
        gpuShutdownPersistent();
        return false;
    }
    g_gpu.program = program.release();
    cl_int status = CL_SUCCESS;
    g_gpu.kernel = clCreateKernel(g_gpu.program, "poworv_full_kernel", &status);
    if (status != CL_SUCCESS) return fail("[PoWOrV GPU PERSIST] Failed to create mining kernel.");

    if (ramBuffer.empty()) return fail("[PoWOrV GPU PERSIST] ramBuffer is empty! Call generateRamBuffer() first.");
    // The kernel takes the entry count as a 32-bit cl_uint. The largest count is 4294967295 words,
    // one word short of 32 GiB; a larger one would be cut off by the cast below.
    if (ramBuffer.size() > std::numeric_limits<cl_uint>::max()) {
        return fail("[PoWOrV GPU PERSIST] Failed to allocate GPU buffers.");
    }
    g_gpu.headerLength = static_cast<uint32_t>(g_header.size());
    g_gpu.datasetEntries = static_cast<uint32_t>(ramBuffer.size());
    if (!createBuffers()) return fail("[PoWOrV GPU PERSIST] Failed to allocate GPU buffers.");
    // Must come before setFixedArguments: clSetKernelArg copies the value during the call, so a
    // later change to the field would not reach the kernel. The same holds for headerLength and
    // datasetEntries above.
    g_gpu.walkSteps = steps;
    if (!setFixedArguments()) return fail("[PoWOrV GPU PERSIST] Failed to set kernel args.");

    g_gpu.contextReady = true;
    // Stores the requested index, not the chosen one, because gpuInitPersistent compares it with
    // g_deviceIndex. If 5 is requested with two devices, device 0 is used and 5 is stored, so the
    // next call finds a match and does not rebuild.
    g_gpu.deviceIndex = g_deviceIndex;
    g_gpu.datasetGeneration = generation;
    // selfTestPasses has already released the context through fail(), which also undoes the ready
    // mark set above.
    if (!selfTestPasses()) return false;
    std::cerr << "[PoWOrV GPU PERSIST] Initialization complete for device " << g_deviceIndex << '\n';
    return true;
}

}  // namespace

// Runs the mining kernel for a single nonce under a target that any hash meets, then puts the
// mining target back. Needs the kernel, queue and buffers to be in place. The hash may have been
// overwritten even when the result is false.
bool gpuHashOfOneNonce(uint64_t nonce, Hash32& hash) {
    std::lock_guard lock(g_contextMutex);
    Hash32 everything;
    everything.fill(0xff);
    const cl_uint zero = 0;
    const cl_ulong nonceStart = nonce;
    const size_t one = 1;
    cl_uint flag = 0;
    cl_ulong claimed = 0;
    const cl_command_queue queue = g_gpu.queue;
    // The chain stops at the first failing call. The found flag is cleared before the launch, so a
    // 1 read back afterwards comes from this run and not from an earlier one.
    const bool ran =
        clEnqueueWriteBuffer(queue, g_gpu.targetBuffer, CL_TRUE, 0, 32, everything.data(), 0, nullptr, nullptr) ==
            CL_SUCCESS &&
        clEnqueueWriteBuffer(queue, g_gpu.foundBuffer, CL_TRUE, 0, sizeof(zero), &zero, 0, nullptr, nullptr) ==
            CL_SUCCESS &&
        clSetKernelArg(g_gpu.kernel, 2, sizeof(cl_ulong), &nonceStart) == CL_SUCCESS &&
        clEnqueueNDRangeKernel(queue, g_gpu.kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr) == CL_SUCCESS &&
        clFinish(queue) == CL_SUCCESS &&
        clEnqueueReadBuffer(queue, g_gpu.foundBuffer, CL_TRUE, 0, sizeof(flag), &flag, 0, nullptr, nullptr) ==
            CL_SUCCESS &&
        clEnqueueReadBuffer(queue, g_gpu.nonceBuffer, CL_TRUE, 0, sizeof(claimed), &claimed, 0, nullptr, nullptr) ==
            CL_SUCCESS &&
        clEnqueueReadBuffer(queue, g_gpu.hashBuffer, CL_TRUE, 0, 32, hash.data(), 0, nullptr, nullptr) == CL_SUCCESS;
    // Runs even when the chain above failed; otherwise the device would keep the all-0xff target
    // and accept any hash.
    const bool targetRestored =
        clEnqueueWriteBuffer(queue, g_gpu.targetBuffer, CL_TRUE, 0, 32, g_target.data(), 0, nullptr, nullptr) ==
        CL_SUCCESS;
    // Flag and nonce together show that the work-item claimed this very nonce, and so that the
    // hash read back belongs to it.
    if (!ran || !targetRestored || flag != 1 || claimed != nonce) return false;
    opencl::hooks::afterReadback(opencl::hooks::Readback::MinedHash, hash.data(), hash.size());
    return true;
}

// Can be called repeatedly: a context that still matches is kept, anything else is released and
// built anew. True means that a context is ready and passed its self-test when it was built.
bool gpuInitPersistent() {
    std::lock_guard lock(g_contextMutex);
    // Dataset writers take the context mutex too, so holding it keeps this generation number true
    // for the words that buildContext copies to the device.
    const uint64_t generation = getRamBufferGeneration();
    const uint32_t steps = profileForBits(g_bits).steps;
    if (!headerFitsKernel(g_header)) {
        // The kernel's private buffer would overrun: this header is mined on the CPU.
        std::cerr << "[PoWOrV GPU PERSIST] Header of " << g_header.size() << " bytes exceeds the kernel's "
                  << EmbeddedKernels::MAX_KERNEL_HEADER_BYTES << "-byte buffer; using the CPU.\n";
        gpuShutdownPersistent();
        return false;
    }
    if (g_gpu.contextReady) {
        // Header and target are not compared, and this early return does not upload them;
        // gpuUpdateHeaderAndTarget is what refreshes them on a kept context. The generation
        // catches a dataset that was rebuilt at the same size.
        if (g_gpu.deviceIndex == g_deviceIndex && g_gpu.datasetGeneration == generation &&
            g_gpu.datasetEntries == ramBuffer.size() && g_gpu.walkSteps == steps) {
            return true;
        }
        std::cerr << "[PoWOrV GPU PERSIST] Device or RAM dataset changed; re-initializing VRAM context.\n";
        gpuShutdownPersistent();
    }
    return buildContext(generation, steps);
}

// Brings the device copies of g_header and g_target up to date without rebuilding the program or
// copying the dataset again. False can leave the header updated but not the target.
bool gpuUpdateHeaderAndTarget() {
    std::lock_guard lock(g_contextMutex);
    if (!g_gpu.contextReady || !headerFitsKernel(g_header)) return false;
    // A header of the same length is overwritten in place, so the kernel arguments stay valid.
    // Another length needs a new buffer and both header arguments set again.
    if (g_header.size() == g_gpu.headerLength) {
        if (!g_header.empty() && clEnqueueWriteBuffer(g_gpu.queue, g_gpu.headerBuffer, CL_TRUE, 0, g_header.size(),
                                                      g_header.data(), 0, nullptr, nullptr) != CL_SUCCESS) {
            return false;
        }
    } else {
        // The replacement is made before the old buffer is released, so a failed allocation leaves
        // the old header buffer and its length in place.
        cl_mem replacement = createBuffer(CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, g_header.size(), g_header.data());
        if (replacement == nullptr) return false;
        releaseHandle(g_gpu.headerBuffer, clReleaseMemObject);
        g_gpu.headerBuffer = replacement;
        g_gpu.headerLength = static_cast<uint32_t>(g_header.size());
        if (!setHeaderArguments()) return false;
    }
    return clEnqueueWriteBuffer(g_gpu.queue, g_gpu.targetBuffer, CL_TRUE, 0, g_target.size(), g_target.data(), 0,
                                nullptr, nullptr) == CL_SUCCESS;
}

// Works on a context in any state, since null handles are skipped. The objects made from the
// context go first and the context itself last.
void gpuShutdownPersistent() {
    std::lock_guard lock(g_contextMutex);
    for (cl_mem* buffer : {&g_gpu.headerBuffer, &g_gpu.datasetBuffer, &g_gpu.targetBuffer, &g_gpu.foundBuffer,
                           &g_gpu.nonceBuffer, &g_gpu.hashBuffer}) {
        releaseHandle(*buffer, clReleaseMemObject);
    }
    releaseHandle(g_gpu.kernel, clReleaseKernel);
    releaseHandle(g_gpu.program, clReleaseProgram);
    releaseHandle(g_gpu.queue, clReleaseCommandQueue);
    releaseHandle(g_gpu.context, clReleaseContext);
    // Puts the plain fields, such as the ready mark, the lengths and the generation, back to their
    // initial values along with the handles.
    g_gpu = PersistentGpuContext{};
}

}  // namespace PoWOrV
