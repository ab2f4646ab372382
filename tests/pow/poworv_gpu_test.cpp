// The GPU side on machines without a GPU (these machines): every path must
// report "no GPU" cleanly so that mining falls back to the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_autotuner.h"

namespace {

using testing::AnyOf;
using testing::HasSubstr;

TEST(GpuContext, ReportsNoGpuAndStaysUnusable) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    PoWOrV::init(std::vector<uint8_t>(164, 0x42));
    PoWOrV::setDifficulty(0x20ffffff);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                AnyOf(HasSubstr("[PoWOrV GPU PERSIST] No GPU device found across all platforms.\n"),
                      HasSubstr("[PoWOrV GPU PERSIST] No OpenCL platform found.\n")));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget());
    EXPECT_FALSE(PoWOrV::mineGPUFullPersistent(0, 1024).found);
    PoWOrV::gpuShutdownPersistent();  // harmless on a context that was never built
    PoWOrV::gpuShutdownPersistent();
}

TEST(GpuContext, TreatsAHeaderBeyondTheKernelBufferAsNoGpu) {
    PoWOrV::init(std::vector<uint8_t>(249, 0x42));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Header of 249 bytes exceeds the kernel's 248-byte"));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget());
}

TEST(AutoTuner, ReportsThatNoGpuIsPresentAndChoosesNothing) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto result = PoWOrV::AutoTuner::autoTune(std::vector<uint8_t>(164, 1), std::vector<uint64_t>(1024, 7), true);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.gpuFound);
    EXPECT_EQ(result.optimalWorkItems, 0u);
    EXPECT_THAT(output, HasSubstr("POWORV AUTO-TUNER - GPU Optimization"));
    EXPECT_THAT(errors, HasSubstr("[AutoTuner] No GPU device found!\n"));
    EXPECT_THAT(errors, HasSubstr("[AutoTuner] GPU detection failed; caller will use the bounded fallback.\n"));
}

struct CandidateCase {
    uint32_t computeUnits;
    std::vector<uint32_t> sizes;
};

TEST(AutoTuner, DerivesCandidateSizesFromComputeUnits) {
    const CandidateCase cases[] = {
        {16, {1024, 2048, 4096, 8192}},      {60, {3840, 7680, 15360, 30720}}, {256, {16384, 32768, 65536}},
        {1024, {65536}},                     {0, {1024, 2048, 4096, 8192}},    {100000, {65536}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PoWOrV::AutoTuner::candidateSizes(c.computeUnits), c.sizes) << c.computeUnits << " units";
    }
}

TEST(AutoTuner, PicksTheFastestAndTheSmallerOfEqualRates) {
    using Row = PoWOrV::AutoTuner::BenchResult;
    EXPECT_EQ(PoWOrV::AutoTuner::bestResult({}), -1);
    EXPECT_EQ(PoWOrV::AutoTuner::bestResult({Row{1024, 5, 1}, Row{2048, 9, 1}, Row{4096, 7, 1}}), 1);
    EXPECT_EQ(PoWOrV::AutoTuner::bestResult({Row{1024, 9, 1}, Row{2048, 9, 1}}), 0);
}

// Inputs the kernel cannot take give no measurement, before any OpenCL call.
TEST(AutoTuner, MeasuresNothingForInputsTheKernelCannotTake) {
    const std::vector<uint8_t> header(164, 1);
    const std::vector<uint64_t> dataset(1024, 7);
    struct Case {
        std::vector<uint8_t> header;
        std::vector<uint64_t> dataset;
        uint32_t workItems;
    };
    const Case cases[] = {
        {{}, dataset, 1024}, {std::vector<uint8_t>(249, 1), dataset, 1024}, {header, {}, 1024}, {header, dataset, 0},
    };
    for (const auto& c : cases) {
        const auto row = PoWOrV::AutoTuner::runBenchmark(nullptr, nullptr, nullptr, nullptr, c.header, c.dataset,
                                                         PoWOrV::Hash32{}, c.workItems);
        EXPECT_EQ(row.workItems, c.workItems);
        EXPECT_EQ(row.hashRate, 0.0);
    }
}

}  // namespace
