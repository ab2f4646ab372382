// The GPU side on machines without a GPU (these machines): every path must
// report "no GPU" cleanly so that mining falls back to the CPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_autotuner.h"
#include "pow/testing/mining_device.h"
#include "support/StderrCapture.h"

namespace {

using testing::AnyOf;
using testing::Contains;
using testing::HasSubstr;

// With no device found, initialisation, header refresh and batch mining must each answer false or
// "not found", so a caller can use the plain results to choose the CPU path.
TEST(GpuContext, ReportsNoGpuAndStaysUnusable) {
    // The dataset, a short header and a target are set first, so that the missing device is the
    // reason left for refusing. An empty dataset would be refused with a message of its own.
    PoWOrV::generateRamBuffer(1, 1, 1024);
    PoWOrV::init(std::vector<uint8_t>(164, 0x42));
    PoWOrV::setDifficulty(0x20ffffff);
    const orvane::test::StderrCapture capture;
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    // Which message appears depends on the machine: an installed OpenCL platform that offers no
    // GPU gives the first, no platform at all gives the second.
    EXPECT_THAT(capture.text(),
                AnyOf(HasSubstr("[PoWOrV GPU PERSIST] No GPU device found across all platforms.\n"),
                      HasSubstr("[PoWOrV GPU PERSIST] No OpenCL platform found.\n")));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget());
    EXPECT_FALSE(PoWOrV::mineGPUFullPersistent(0, 1024).found);
    PoWOrV::gpuShutdownPersistent();  // harmless on a context that was never built
    PoWOrV::gpuShutdownPersistent();
}

// 249 bytes is one more than the kernel's limit of 248. The length message is expected even where
// no GPU exists, so the length has to be checked before a missing device ends the attempt.
TEST(GpuContext, TreatsAHeaderBeyondTheKernelBufferAsNoGpu) {
    PoWOrV::init(std::vector<uint8_t>(249, 0x42));
    const orvane::test::StderrCapture capture;
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    EXPECT_THAT(capture.text(), HasSubstr("Header of 249 bytes exceeds the kernel's 248-byte"));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget());
}

TEST(AutoTuner, ReportsThatNoGpuIsPresentAndChoosesNothing) {
    // The tuner's banner goes to stdout and its failures to stderr, so each stream is captured
    // separately and matched on its own.
    testing::internal::CaptureStdout();
    const orvane::test::StderrCapture capture;
    const auto result = PoWOrV::AutoTuner::autoTune(std::vector<uint8_t>(164, 1), std::vector<uint64_t>(1024, 7), true);
    const std::string errors = capture.text();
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

// The sizes are 64, 128, 256 and 512 times the compute units, without those above 65536: 60 units
// give 3840 to 30720, while 256 units stop after three sizes because 512 * 256 = 131072. Zero
// units give the same list as 16, and a count whose first size is already too large (100000) still
// gets 65536, so the list is never empty in these cases.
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
    // The result is an index into the rows, not a work size, and -1 stands for "no rows".
    EXPECT_EQ(PoWOrV::AutoTuner::bestResult({}), -1);
    EXPECT_EQ(PoWOrV::AutoTuner::bestResult({Row{1024, 5, 1}, Row{2048, 9, 1}, Row{4096, 7, 1}}), 1);
    // On a tie the earlier row wins, which is the smaller size as long as rows are in ascending
    // order.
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
    // Each case spoils one input and keeps the others valid: empty header, header one byte too
    // long, empty dataset, zero work items.
    const Case cases[] = {
        {{}, dataset, 1024}, {std::vector<uint8_t>(249, 1), dataset, 1024}, {header, {}, 1024}, {header, dataset, 0},
    };
    for (const auto& c : cases) {
        // The OpenCL handles are all null, so the inputs must be rejected before any handle is
        // used.
        const auto row = PoWOrV::AutoTuner::runBenchmark(nullptr, nullptr, nullptr, nullptr, c.header, c.dataset,
                                                         PoWOrV::Hash32{}, c.workItems);
        // A rejected run still carries the requested size; the zero rate is what marks it as not
        // measured.
        EXPECT_EQ(row.workItems, c.workItems);
        EXPECT_EQ(row.hashRate, 0.0);
    }
}

// PoCL's CPU device stands in for a GPU, so that the tuner's own OpenCL
// path (build, buffers, the ten arguments, timed launches, report) runs.
TEST(AutoTuner, TunesOnADeviceStandingInForAGpu) {
    // Must stay alive for the whole test, since all three tuning calls below need the device.
    const PoWOrV::testing::ScopedAnyMiningDevice anyDevice;
    const std::vector<uint8_t> header(164, 1);
    std::vector<uint64_t> dataset(4096);
    // Counting from i + 1 keeps word 0 from being zero, and the odd multiplier keeps all words
    // distinct even though the product wraps at 64 bits.
    for (size_t i = 0; i < dataset.size(); ++i) dataset[i] = 0x9e3779b97f4a7c15ULL * (i + 1);

    testing::internal::CaptureStdout();
    const orvane::test::StderrCapture capture;
    const auto result = PoWOrV::AutoTuner::autoTune(header, dataset, false);
    const std::string errors = capture.text();
    // Read before the first ASSERT, which would leave the function with the capture still open;
    // GoogleTest allows one stdout capture at a time.
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.gpuFound) << errors;
    EXPECT_FALSE(result.deviceName.empty());
    EXPECT_GT(result.computeUnits, 0u);
    // The winner depends on timing, so only its membership in the candidate list can be checked.
    EXPECT_THAT(PoWOrV::AutoTuner::candidateSizes(result.computeUnits), Contains(result.optimalWorkItems));
    EXPECT_GT(result.hashRate, 0.0);
    EXPECT_THAT(output, HasSubstr("[AutoTuner] Step 3/3: Running benchmarks...\n"));
    EXPECT_THAT(output, HasSubstr("[AutoTuner] OPTIMAL PARAMETERS FOUND:\n"));
    EXPECT_THAT(output, HasSubstr("M (" + std::to_string(result.optimalWorkItems) + ")\n"));
    EXPECT_EQ(errors, "");

    // A device that works but inputs it cannot hash: nothing is chosen.
    testing::internal::CaptureStdout();
    const orvane::test::StderrCapture capture2;
    const auto empty = PoWOrV::AutoTuner::autoTune(header, {}, false);
    EXPECT_THAT(capture2.text(),
                HasSubstr("[AutoTuner] Every benchmark failed; caller will use the bounded fallback.\n"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("OPTIMAL PARAMETERS FOUND")));
    // A device can be found while no size is chosen, so gpuFound alone does not mean that
    // optimalWorkItems is usable.
    EXPECT_TRUE(empty.gpuFound);
    EXPECT_EQ(empty.optimalWorkItems, 0u);

    // A header one byte beyond the kernel's buffer would overrun it on the
    // device: nothing is launched or chosen.
    testing::internal::CaptureStdout();
    const orvane::test::StderrCapture capture3;
    const auto overlong = PoWOrV::AutoTuner::autoTune(std::vector<uint8_t>(249, 1), dataset, false);
    EXPECT_THAT(capture3.text(),
                HasSubstr("[AutoTuner] Every benchmark failed; caller will use the bounded fallback.\n"));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(overlong.optimalWorkItems, 0u);
}

}  // namespace
