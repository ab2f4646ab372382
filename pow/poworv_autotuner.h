// The GPU auto-tuner: times the mining kernel on the first GPU over a few
// batch sizes derived from its compute units and reports the fastest with
// the GPU's properties. Builds its own short-lived OpenCL objects, touches
// no engine state and takes no lock. Nothing in the node calls it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pow/opencl_support.h"
#include "pow/sha3_digest.h"

namespace PoWOrV {

class AutoTuner {
public:
    // One timed candidate.
    struct BenchResult {
        uint32_t workItems;
        double hashRate;  // hashes per second
        double avgMs;     // mean of three timed launches
    };

    struct TuningResult {
        uint32_t optimalWorkItems = 0;  // 0 when nothing could be measured
        double hashRate = 0;
        std::string deviceName;
        uint32_t computeUnits = 0;
        uint64_t maxWorkGroupSize = 0;
        uint32_t clockMHz = 0;
        uint64_t globalMemMB = 0;
        uint64_t localMemKB = 0;
        bool gpuFound = false;  // every property above could be read
    };

    // Tunes on the first GPU of the first platform that has one; never throws
    // for OpenCL problems (the result then has optimalWorkItems 0). The flag is unused.
    [[nodiscard]] static TuningResult autoTune(const std::vector<uint8_t>& header, const std::vector<uint64_t>& dataset,
                                               bool flag);

    // Times three launches of workItems work-items; hash rate 0 when the
    // inputs cannot be run (empty or over-long header, empty or oversized
    // dataset, no work items) or OpenCL fails. Releases its buffers on every path.
    [[nodiscard]] static BenchResult runBenchmark(cl_context context, cl_device_id device, cl_command_queue queue,
                                                  cl_kernel kernel, const std::vector<uint8_t>& header,
                                                  const std::vector<uint64_t>& dataset, const Hash32& target,
                                                  uint32_t workItems);

    // The candidate sizes: m, 2m, 4m, 8m with m = max(64 x compute units,
    // 1024), each held to [1024, 65536], ascending without duplicates.
    [[nodiscard]] static std::vector<uint32_t> candidateSizes(uint32_t computeUnits);

    // The index of the fastest measured result (the first of equal rates), or -1 when none.
    [[nodiscard]] static int bestResult(const std::vector<BenchResult>& results) noexcept;
};

}  // namespace PoWOrV
