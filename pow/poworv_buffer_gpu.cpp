// Dataset generation on a GPU through the embedded RAMGEN_KERNEL, checked
// word by word at 64 spread places against the CPU rule. Every failure
// releases what it made and hands over to the CPU.
#include <iostream>

#include "pow/embedded_kernels.h"
#include "pow/opencl_support.h"
#include "pow/opencl_test_hooks.h"
#include "pow/poworv_buffer_internal.h"
#include "pow/poworv_profile.h"

namespace PoWOrV::detail {
namespace {

// Compares 64 words, from the first to the last inclusive, with datasetWordOfSeed and stops at the
// first difference. The words must not be empty, because size() - 1 would wrap round.
[[nodiscard]] bool selfTestPasses(const std::vector<uint8_t>& seed, const std::vector<uint64_t>& words) {
    const uint64_t last = words.size() - 1;
    for (uint64_t k = 0; k < 64; ++k) {
        // k = 0 gives entry 0 and k = 63 gives the last entry, with the others evenly between. For
        // 2048 MiB there are 268435456 words, so last is 268435455 and k = 1 checks entry 4260880.
        // The 128-bit product cannot overflow for any word count.
        const uint64_t index = static_cast<uint64_t>((static_cast<unsigned __int128>(k) * last) / 63);
        if (words[index] != datasetWordOfSeed(seed, index)) {
            std::cerr << "[RAM BUFFER GPU] Dataset self-test failed at entry " << index
                      << "; regenerating canonically on CPU.\n";
            return false;
        }
    }
    return true;
}

// Takes the dataset from kernel build to checked words. On false the words may already hold some
// or all of the device's output, so the caller must fill them again from the start.
[[nodiscard]] bool runKernel(cl_device_id device, const std::vector<uint8_t>& seed, uint64_t sizeMB,
                             std::vector<uint64_t>& words) {
    const opencl::DeviceSession session = opencl::openSession(device);
    if (!session.context || !session.queue) return false;
    std::cerr << "[RAM BUFFER GPU] Using embedded kernel source\n";
    bool created = false;
    std::string buildLog;
    const opencl::Program program = opencl::buildProgram(session.context.get(), device,
                                                         EmbeddedKernels::RAMGEN_KERNEL, created, buildLog);
    // A null program covers two cases: created tells whether there was a program to build, and
    // only then is the log printed.
    if (!program) {
        if (created) std::cerr << "[RAM BUFFER GPU] Build error:\n" << buildLog << '\n';
        return false;
    }
    // The kernel, its buffers and its arguments share one message, so that a
    // device refusing the output buffer (larger than one allocation may be)
    // does not fall back to the CPU unexplained.
    const auto setupFailed = [] {
        std::cerr << "[RAM BUFFER GPU] Failed to set kernel arguments\n";
        return false;
    };
    cl_int status = CL_SUCCESS;
    const opencl::Kernel kernel(clCreateKernel(program.get(), "generateRamBuffer", &status));
    if (status != CL_SUCCESS) return setupFailed();
    const opencl::Buffer seedBuffer = opencl::readOnlyCopy(session.context.get(), seed.data(), seed.size());
    // The size in bytes must equal words.size() * 8, since the readback below writes this many
    // bytes into words. 2048 MiB gives 2147483648 bytes.
    const size_t bytes = static_cast<size_t>(sizeMB) << 20;
    const opencl::Buffer output(clCreateBuffer(session.context.get(), CL_MEM_WRITE_ONLY, bytes, nullptr, &status));
    // By now status speaks for the output buffer alone, so the seed buffer is judged by its
    // handle.
    if (!seedBuffer || status != CL_SUCCESS) return setupFailed();

    // clSetKernelArg takes the address of a cl_mem, so the handles need named variables.
    const cl_mem seedHandle = seedBuffer.get();
    const cl_mem outputHandle = output.get();
    const cl_uint seedLength = static_cast<cl_uint>(seed.size());
    const cl_ulong entries = words.size();
    if (clSetKernelArg(kernel.get(), 0, sizeof(cl_mem), &seedHandle) != CL_SUCCESS ||
        clSetKernelArg(kernel.get(), 1, sizeof(cl_uint), &seedLength) != CL_SUCCESS ||
        clSetKernelArg(kernel.get(), 2, sizeof(cl_mem), &outputHandle) != CL_SUCCESS ||
        clSetKernelArg(kernel.get(), 3, sizeof(cl_ulong), &entries) != CL_SUCCESS) {
        return setupFailed();
    }
    std::cerr << "[RAM BUFFER GPU] Launching " << entries << " threads...\n";
    // One work-item for each 64-bit word; the null local size leaves the grouping to the OpenCL
    // runtime.
    const size_t globalSize = words.size();
    status = clEnqueueNDRangeKernel(session.queue.get(), kernel.get(), 1, nullptr, &globalSize, nullptr, 0, nullptr,
                                    nullptr);
    if (status != CL_SUCCESS) {
        std::cerr << "[RAM BUFFER GPU] Kernel launch failed: " << status << '\n';
        return false;
    }
    // The read below names no event to wait for, so this call is what puts it after the kernel.
    if (clFinish(session.queue.get()) != CL_SUCCESS) {
        std::cerr << "[RAM BUFFER GPU] Kernel execution failed\n";
        return false;
    }
    // CL_TRUE makes the read blocking, so the words are complete when the self-test starts on
    // them.
    if (clEnqueueReadBuffer(session.queue.get(), outputHandle, CL_TRUE, 0, bytes, words.data(), 0, nullptr,
                            nullptr) != CL_SUCCESS) {
        std::cerr << "[RAM BUFFER GPU] Failed to read back buffer\n";
        return false;
    }
    // Runs before the self-test, so the check sees the words as the hook leaves them.
    opencl::hooks::afterReadback(opencl::hooks::Readback::DatasetWords, words.data(), words.size() * sizeof(uint64_t));
    return selfTestPasses(seed, words);
}

}  // namespace

// Settles the device and its memory size first, so that a device too small for the dataset is
// turned down before any session or buffer is made for it.
bool generateDatasetOnGpu(const std::vector<uint8_t>& seed, uint64_t sizeMB, int deviceIndex,
                          std::vector<uint64_t>& words) {
    const opencl::Discovery discovery = opencl::discoverDevices(opencl::miningDeviceType());
    if (!discovery.platformFound) {
        std::cerr << "[RAM BUFFER GPU] No OpenCL platforms found, falling back to CPU...\n";
        return false;
    }
    if (discovery.devices.empty()) {
        std::cerr << "[RAM BUFFER GPU] No GPU devices found, falling back to CPU...\n";
        return false;
    }
    const size_t count = discovery.devices.size();
    // An index that is negative or past the end selects device 0. With two devices, 1 stays 1,
    // while 2 and -1 both become 0.
    const size_t chosen = deviceIndex >= 0 && static_cast<size_t>(deviceIndex) < count ? deviceIndex : 0;
    std::cerr << "[RAM BUFFER GPU] Using device " << chosen << " (out of " << count << " GPUs)\n";

    cl_ulong memoryBytes = 0;
    if (!opencl::globalMemoryBytes(discovery.devices[chosen], memoryBytes)) {
        std::cerr << "[RAM BUFFER GPU] Failed to query VRAM size\n";
        return false;
    }
    const uint64_t memoryMiB = memoryBytes >> 20;
    std::cerr << "[VRAM CHECK] GPU VRAM: " << memoryMiB << " MB\n" << "[VRAM CHECK] Required: " << sizeMB << " MB\n";
    // The shift above rounds down to whole MiB, so 2147483647 bytes count as 2047 and do not hold
    // a 2048 MiB dataset. Passing this test is no promise of success: the output buffer can still
    // be refused in runKernel.
    if (memoryMiB < sizeMB) {
        std::cerr << "[RAM BUFFER GPU] GPU has " << memoryMiB << " MB but dataset needs " << sizeMB
                  << " MB; using system RAM/CPU fallback.\n";
        return false;
    }
    std::cerr << "[VRAM CHECK] [OK] Sufficient VRAM for consensus\n";
    return runKernel(discovery.devices[chosen], seed, sizeMB, words);
}

}  // namespace PoWOrV::detail
