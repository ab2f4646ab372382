// The GPU auto-tuner and its report.
#include "pow/poworv_autotuner.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

#include "pow/embedded_kernels.h"

namespace PoWOrV {
namespace {

// These bounds clamp every candidate, and the lower one is also the smallest base, so a device
// with few compute units still starts at 1024.
constexpr uint32_t kMinWorkItems = 1024;
constexpr uint32_t kMaxWorkItems = 65536;
// Walk length handed to the kernel as argument 5 for every candidate, whatever profile the dataset
// was made for. The measured rates therefore compare batch sizes with each other at this one
// length.
constexpr cl_uint kTunerWalkSteps = 1024;
const std::string kSeparator = "[AutoTuner] ============================================";

// The size figure labelled "M": millions of work items.
std::string millions(uint32_t workItems) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(4) << workItems / 1e6;
    return text.str();
}

template <typename T>
[[nodiscard]] bool deviceInfo(cl_device_id device, cl_device_info what, T& value) noexcept {
    // T must be the type OpenCL defines for the property, because its size tells the driver how
    // much it may write; a narrower type makes the query fail.
    return clGetDeviceInfo(device, what, sizeof(T), &value, nullptr) == CL_SUCCESS;
}

// The first GPU of the first platform that has one; nothing when there is none.
[[nodiscard]] cl_device_id firstGpu() {
    const opencl::Discovery discovery = opencl::discoverDevices(opencl::miningDeviceType());
    return discovery.devices.empty() ? nullptr : discovery.devices.front();
}

// Every property is asked for, a failed query leaving its value 0, so the
// report shows all that could be read; gpuFound only when every query answered.
void readProperties(cl_device_id device, AutoTuner::TuningResult& result) {
    char name[257] = {};  // up to 256 bytes from the driver, and a NUL that is always there
    cl_uint units = 0;
    size_t groupSize = 0;
    cl_uint clock = 0;
    cl_ulong globalMemory = 0;
    cl_ulong localMemory = 0;
    // Initialising an array runs all six queries in order, where a chain of && would stop at the
    // first failure and leave the later values unread.
    const bool answered[] = {
        clGetDeviceInfo(device, CL_DEVICE_NAME, 256, name, nullptr) == CL_SUCCESS,
        deviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, units),
        deviceInfo(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, groupSize),
        deviceInfo(device, CL_DEVICE_MAX_CLOCK_FREQUENCY, clock),
        deviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, globalMemory),
        deviceInfo(device, CL_DEVICE_LOCAL_MEM_SIZE, localMemory),
    };
    result.deviceName = name;
    result.computeUnits = units;
    result.maxWorkGroupSize = groupSize;
    result.clockMHz = clock;
    result.globalMemMB = globalMemory >> 20;
    result.localMemKB = localMemory >> 10;
    result.gpuFound = std::all_of(std::begin(answered), std::end(answered), [](bool ok) { return ok; });
}

void printBanner() {
    const std::string rule(60, '=');
    std::cout << '\n' << rule << '\n'
              << "         POWORV AUTO-TUNER - GPU Optimization         \n"
              << rule << "\n\n"
              << "[AutoTuner] Step 1/3: Detecting GPU capabilities...\n";
}

void printProperties(const AutoTuner::TuningResult& result) {
    std::cout << "[AutoTuner] GPU detected: " << result.deviceName << '\n'
              << "[AutoTuner]   - Compute Units: " << result.computeUnits << '\n'
              << "[AutoTuner]   - Max Work Group Size: " << result.maxWorkGroupSize << '\n'
              << "[AutoTuner]   - Clock: " << result.clockMHz << " MHz\n"
              << "[AutoTuner]   - Global Memory: " << result.globalMemMB << " MB\n"
              << "[AutoTuner]   - Local Memory: " << result.localMemKB << " KB\n\n"
              << "[AutoTuner] Step 2/3: Setting up OpenCL...\n";
}

void printOptimum(const AutoTuner::TuningResult& result) {
    // The cast makes the product a double, so it cannot wrap in 32 bits. A clock or unit count of
    // 0 would make the divisor zero, and the efficiency then prints as 0.
    const double perUnitClock = static_cast<double>(result.computeUnits) * result.clockMHz;
    std::cout << '\n' << kSeparator << '\n'
              << "[AutoTuner] OPTIMAL PARAMETERS FOUND:\n"
              << kSeparator << '\n'
              << "[AutoTuner]   Work Items: " << millions(result.optimalWorkItems) << "M (" << result.optimalWorkItems
              << ")\n"
              << "[AutoTuner]   Estimated Hash Rate: " << result.hashRate / 1e6 << " MH/s\n"
              << "[AutoTuner]   GPU Efficiency: " << (perUnitClock > 0 ? result.hashRate / perUnitClock : 0.0)
              << " H/s per MHz*CU\n"
              << kSeparator << "\n\n";
}

// Steps 5 to 10 on a device whose properties were read.
void tuneOn(cl_device_id device, const std::vector<uint8_t>& header, const std::vector<uint64_t>& dataset,
            AutoTuner::TuningResult& result) {
    // Session, program and kernel are declared in order of dependence, so every return releases
    // the kernel first, then the program, then the queue and the context.
    const opencl::DeviceSession session = opencl::openSession(device);
    if (!session.context || !session.queue) {
        std::cerr << "[AutoTuner] Failed to create OpenCL context or queue.\n";
        return;
    }
    std::cout << "[AutoTuner] Using embedded kernel source\n";
    bool created = false;
    std::string buildLog;
    const opencl::Program program =
        opencl::buildProgram(session.context.get(), device, EmbeddedKernels::FULL_KERNEL, created, buildLog);
    if (!program) {
        std::cerr << (created ? "[AutoTuner] Kernel build failed!\n" : "[AutoTuner] Failed to create OpenCL program.\n");
        return;
    }
    cl_int status = CL_SUCCESS;
    const opencl::Kernel kernel(clCreateKernel(program.get(), "poworv_full_kernel", &status));
    if (status != CL_SUCCESS) {
        std::cerr << "[AutoTuner] Failed to create the mining kernel.\n";
        return;
    }

    std::cout << "[AutoTuner] Step 3/3: Running benchmarks...\n[AutoTuner] Testing different batch sizes...\n\n";
    const Hash32 target{};  // nothing can claim, so every work item runs to the end
    std::vector<AutoTuner::BenchResult> measured;
    for (const uint32_t workItems : AutoTuner::candidateSizes(result.computeUnits)) {
        std::cout << "[AutoTuner]   Testing " << millions(workItems) << "M work items... " << std::flush;
        const auto row = AutoTuner::runBenchmark(session.context.get(), device, session.queue.get(), kernel.get(),
                                                 header, dataset, target, workItems);
        std::cout << row.avgMs << " ms  (" << row.hashRate / 1e6 << " MH/s)\n";
        // Failed candidates come back with rate 0 and are left out, so the index from bestResult
        // refers to this shorter list and not to the candidate list.
        if (row.hashRate > 0) measured.push_back(row);
    }
    const int best = AutoTuner::bestResult(measured);
    if (best < 0) {
        std::cerr << "[AutoTuner] Every benchmark failed; caller will use the bounded fallback.\n";
        return;
    }
    result.optimalWorkItems = measured[static_cast<size_t>(best)].workItems;
    result.hashRate = measured[static_cast<size_t>(best)].hashRate;
    printOptimum(result);
}

}  // namespace

std::vector<uint32_t> AutoTuner::candidateSizes(uint32_t computeUnits) {
    // The product is formed in 64 bits, so a large unit count cannot wrap before the clamp. With
    // 36 units the base is 2304 and the sizes are 2304, 4608, 9216 and 18432; with 200 units the
    // base is 12800 and the last size, 102400, is cut to 65536.
    const uint64_t base = std::max<uint64_t>(uint64_t{64} * computeUnits, kMinWorkItems);
    std::vector<uint32_t> sizes;
    for (const uint64_t factor : {1, 2, 4, 8}) {
        sizes.push_back(static_cast<uint32_t>(std::clamp<uint64_t>(base * factor, kMinWorkItems, kMaxWorkItems)));
    }
    std::sort(sizes.begin(), sizes.end());
    // std::unique drops only neighbouring equals, hence the sort before it. With 1024 units the
    // base is already 65536, all four products clamp to that value and a single candidate remains.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

int AutoTuner::bestResult(const std::vector<BenchResult>& results) noexcept {
    int best = -1;
    for (size_t i = 0; i < results.size(); ++i) {
        // The strict comparison keeps the earlier of two equal rates, so with ascending sizes the
        // smaller batch wins: rates 5, 9, 9 give index 1. The test for best < 0 accepts the first
        // entry and keeps -1 from being used as an index.
        if (best < 0 || results[i].hashRate > results[static_cast<size_t>(best)].hashRate) best = static_cast<int>(i);
    }
    return best;
}

AutoTuner::BenchResult AutoTuner::runBenchmark(cl_context context, cl_device_id /*device*/, cl_command_queue queue,
                                               cl_kernel kernel, const std::vector<uint8_t>& header,
                                               const std::vector<uint64_t>& dataset, const Hash32& target,
                                               uint32_t workItems) {
    // The row starts with zero rate and time and gets both only after the third launch, so each
    // early return below hands back a row that tuneOn discards.
    BenchResult row{workItems, 0, 0};
    // A header beyond the kernel's private buffer would overrun it: no measurement.
    if (header.empty() || header.size() > EmbeddedKernels::MAX_KERNEL_HEADER_BYTES || dataset.empty() ||
        dataset.size() > std::numeric_limits<cl_uint>::max() || workItems == 0) {
        return row;
    }
    const cl_uint zero = 0;
    cl_int status = CL_SUCCESS;
    const opencl::Buffer headerBuffer = opencl::readOnlyCopy(context, header.data(), header.size());
    const opencl::Buffer datasetBuffer = opencl::readOnlyCopy(context, dataset.data(), dataset.size() * 8);
    const opencl::Buffer targetBuffer = opencl::readOnlyCopy(context, target.data(), target.size());
    const opencl::Buffer flagBuffer(clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(zero),
                                                   const_cast<cl_uint*>(&zero), &status));
    if (!headerBuffer || !datasetBuffer || !targetBuffer || status != CL_SUCCESS) return row;
    const opencl::Buffer nonceBuffer(clCreateBuffer(context, CL_MEM_WRITE_ONLY, 8, nullptr, &status));
    if (status != CL_SUCCESS) return row;
    const opencl::Buffer hashBuffer(clCreateBuffer(context, CL_MEM_WRITE_ONLY, 32, nullptr, &status));
    if (status != CL_SUCCESS) return row;

    // The order matters from index 2 on, because the loop below maps buffers[2 + i] to kernel
    // argument 6 + i: target 6, flag 7, nonce 8, hash 9. The flag at index 3 is also rewritten
    // before every launch.
    const cl_mem buffers[] = {headerBuffer.get(), datasetBuffer.get(), targetBuffer.get(),
                              flagBuffer.get(),   nonceBuffer.get(),   hashBuffer.get()};
    const cl_uint headerLength = static_cast<cl_uint>(header.size());
    const cl_ulong nonceStart = 0;
    const cl_uint entries = static_cast<cl_uint>(dataset.size());
    // Arguments stay set on the kernel between launches, so they are given once for all three
    // runs.
    bool ok = clSetKernelArg(kernel, 0, sizeof(cl_mem), &buffers[0]) == CL_SUCCESS &&
              clSetKernelArg(kernel, 1, sizeof(cl_uint), &headerLength) == CL_SUCCESS &&
              clSetKernelArg(kernel, 2, sizeof(cl_ulong), &nonceStart) == CL_SUCCESS &&
              clSetKernelArg(kernel, 3, sizeof(cl_mem), &buffers[1]) == CL_SUCCESS &&
              clSetKernelArg(kernel, 4, sizeof(cl_uint), &entries) == CL_SUCCESS &&
              clSetKernelArg(kernel, 5, sizeof(cl_uint), &kTunerWalkSteps) == CL_SUCCESS;
    for (cl_uint i = 0; i < 4 && ok; ++i) ok = clSetKernelArg(kernel, 6 + i, sizeof(cl_mem), &buffers[2 + i]) == CL_SUCCESS;
    if (!ok) return row;

    double totalMs = 0;
    const size_t globalSize = workItems;
    for (int run = 0; run < 3; ++run) {
        // Each launch starts with a zeroed flag, so a value left there by the previous run cannot
        // influence it. The write is blocking and comes before the clock is read, which keeps the
        // transfer out of the timing.
        if (clEnqueueWriteBuffer(queue, buffers[3], CL_TRUE, 0, sizeof(zero), &zero, 0, nullptr, nullptr) !=
            CL_SUCCESS) {
            return row;
        }
        const auto start = std::chrono::steady_clock::now();
        // Enqueueing only submits the work; clFinish waits until it is done, and without it the
        // clock could stop before the kernel has run. The null local size leaves the grouping to
        // the driver.
        if (clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &globalSize, nullptr, 0, nullptr, nullptr) !=
                CL_SUCCESS ||
            clFinish(queue) != CL_SUCCESS) {
            return row;
        }
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    row.avgMs = totalMs / 3;
    // Turns milliseconds per launch into hashes per second: 16384 work items in a mean of 8 ms
    // give 2048000. A mean of 0 yields rate 0 instead of a division by zero.
    row.hashRate = row.avgMs > 0 ? workItems / row.avgMs * 1000 : 0;
    return row;
}

AutoTuner::TuningResult AutoTuner::autoTune(const std::vector<uint8_t>& header, const std::vector<uint64_t>& dataset,
                                            bool /*flag*/) {
    TuningResult result;
    printBanner();
    const cl_device_id device = firstGpu();
    if (device == nullptr) {
        std::cerr << "[AutoTuner] No GPU device found!\n";
    } else {
        readProperties(device, result);
    }
    // gpuFound is false by default, so this one test covers both a missing device and a device
    // that left a property query unanswered.
    if (!result.gpuFound) {
        std::cerr << "[AutoTuner] GPU detection failed; caller will use the bounded fallback.\n";
        return result;
    }
    printProperties(result);
    // tuneOn fills in only the batch size and the rate, and only on success, so a failure there
    // still returns the GPU's properties with optimalWorkItems at 0.
    tuneOn(device, header, dataset, result);
    return result;
}

}  // namespace PoWOrV
