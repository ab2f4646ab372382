// The GPU dataset generator and the persistent GPU context over a 1 MiB
// dataset, with PoCL's CPU device standing in for a GPU (through the
// test-only device override), so that the default run exercises their
// OpenCL plumbing and self-tests. GPU batches re-check their winners over a
// dataset of the bits' real profile; those run in the slow PoCL test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_engine.h"
#include "pow/poworv_gpu_context.h"
#include "pow/poworv_walk.h"
#include "pow/testing/mining_device.h"
#include "pow/testing/readback_fault.h"
#include "support/StderrCapture.h"

namespace {

using testing::HasSubstr;
using testing::Not;

std::vector<uint8_t> patternHeader(size_t length, uint8_t salt) {
    std::vector<uint8_t> header(length);
    for (size_t i = 0; i < length; ++i) header[i] = static_cast<uint8_t>(i * 29 + salt);
    return header;
}

class GpuStandIn : public testing::Test {
protected:
    void SetUp() override {
        PoWOrV::setGPUDevice(0);
        PoWOrV::init(patternHeader(164, 3));
        PoWOrV::setDifficulty(0x20ffffff);  // 1024 steps
    }
    void TearDown() override {
        PoWOrV::gpuShutdownPersistent();
        PoWOrV::setGPUDevice(0);
    }
    const PoWOrV::testing::ScopedAnyMiningDevice anyDevice;
};

TEST_F(GpuStandIn, DatasetIsGeneratedOnTheDeviceAndChecked) {
    PoWOrV::freeRamBuffer();
    const orvane::test::StderrCapture capture;
    PoWOrV::generateRamBuffer(1, 1, 1024);
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("[VRAM CHECK] [OK] Sufficient VRAM for consensus\n"));
    EXPECT_THAT(log, HasSubstr("[RAM BUFFER GPU] Launching 131072 threads...\n"));
    EXPECT_THAT(log, HasSubstr("[RAM BUFFER GPU] Generated in "));
    EXPECT_THAT(log, Not(HasSubstr("[RAM BUFFER CPU]")));

    const auto& words = PoWOrV::getRamBufferRef();
    ASSERT_EQ(words.size(), 131072u);
    const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(1, 1024));
    for (uint64_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(words[i], PoWOrV::detail::datasetWord(seed, i)) << "word " << i;
    }
}

TEST_F(GpuStandIn, ContextIsBuiltOnceAndRebuiltWhenTheDeviceOrDatasetChanges) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    const orvane::test::StderrCapture capture;
    ASSERT_TRUE(PoWOrV::gpuInitPersistent());
    const std::string firstLog = capture.text();
    EXPECT_THAT(firstLog, HasSubstr("[PoWOrV GPU SELFTEST] GPU and CPU pipelines match.\n"));
    EXPECT_THAT(firstLog, HasSubstr("[PoWOrV GPU PERSIST] Initialization complete for device 0\n"));

    const orvane::test::StderrCapture capture2;
    EXPECT_TRUE(PoWOrV::gpuInitPersistent());
    EXPECT_EQ(capture2.text(), "") << "an unchanged context is reused silently";

    // A device index outside the list: device 0, with the warning, after a rebuild.
    for (const int index : {-1, 1000}) {
        PoWOrV::setGPUDevice(index);
        const orvane::test::StderrCapture capture3;
        EXPECT_TRUE(PoWOrV::gpuInitPersistent());
        const std::string log = capture3.text();
        EXPECT_THAT(log, HasSubstr("[PoWOrV GPU PERSIST] Device or RAM dataset changed; re-initializing VRAM context.\n"));
        EXPECT_THAT(log, HasSubstr("[PoWOrV GPU PERSIST WARNING] Requested device " + std::to_string(index) +
                                   " not available (total: "));
        EXPECT_THAT(log, HasSubstr("), using device 0\n"));
    }

    // A regenerated dataset (another walk length, so another seed) is uploaded anew.
    PoWOrV::setGPUDevice(0);
    ASSERT_TRUE(PoWOrV::gpuInitPersistent());
    PoWOrV::generateRamBuffer(1, 1, 1025);
    const orvane::test::StderrCapture capture4;
    EXPECT_TRUE(PoWOrV::gpuInitPersistent());
    EXPECT_THAT(capture4.text(), HasSubstr("re-initializing VRAM context."));

    PoWOrV::freeRamBuffer();
    const orvane::test::StderrCapture capture5;
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    EXPECT_THAT(capture5.text(),
                HasSubstr("[PoWOrV GPU PERSIST] ramBuffer is empty! Call generateRamBuffer() first.\n"));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget()) << "a failed build leaves the context reset";
}

TEST_F(GpuStandIn, HeaderRefreshKeepsOrReplacesTheBufferAndRefusesAnOverlongHeader) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    ASSERT_TRUE(PoWOrV::gpuInitPersistent());
    for (const size_t length : {164u, 128u, 248u, 1u}) {
        PoWOrV::init(patternHeader(length, 7));
        EXPECT_TRUE(PoWOrV::gpuUpdateHeaderAndTarget()) << length << "-byte header";
    }
    PoWOrV::init(patternHeader(249, 7));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget());
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
}

// The dataset from the device is checked at 64 spread words; one wrong word
// at a checked place sends the generation to the CPU, which writes the
// canonical dataset.
TEST_F(GpuStandIn, ADatasetWrongAtACheckedWordIsRegeneratedOnTheCpu) {
    const uint64_t last = 131071;
    for (const uint64_t index : {uint64_t{0}, 32 * last / 63, last}) {
        PoWOrV::freeRamBuffer();
        const orvane::test::StderrCapture capture;
        {
            const PoWOrV::testing::ScopedReadbackFault fault(PoWOrV::opencl::hooks::Readback::DatasetWords, index * 8);
            PoWOrV::generateRamBuffer(1, 1, 1024);
            EXPECT_EQ(fault.faultsInjected(), 1u);
        }
        const std::string log = capture.text();
        EXPECT_THAT(log, HasSubstr("[RAM BUFFER GPU] Dataset self-test failed at entry " + std::to_string(index) +
                                   "; regenerating canonically on CPU.\n"));
        EXPECT_THAT(log, HasSubstr("[RAM BUFFER CPU] Using CPU fallback...\n"));
        const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(1, 1024));
        const auto& words = PoWOrV::getRamBufferRef();
        ASSERT_EQ(words.size(), 131072u);
        EXPECT_EQ(words[index], PoWOrV::detail::datasetWord(seed, index));
    }
}

// A device whose mining hash differs from the CPU's is not used: the
// context's self-test refuses it and leaves nothing behind.
TEST_F(GpuStandIn, AContextWhoseHashDiffersFromTheCpuIsRefused) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    for (const size_t offset : {size_t{0}, size_t{31}}) {
        const PoWOrV::testing::ScopedReadbackFault fault(PoWOrV::opencl::hooks::Readback::MinedHash, offset);
        const orvane::test::StderrCapture capture;
        EXPECT_FALSE(PoWOrV::gpuInitPersistent());
        EXPECT_THAT(capture.text(),
                    HasSubstr("[PoWOrV GPU SELFTEST] GPU hash differs from canonical CPU hash. Mining is disabled on "
                              "this device.\n"));
        EXPECT_EQ(fault.faultsInjected(), 1u);
        EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget()) << "the refused context is released";
    }
    const orvane::test::StderrCapture quiet;
    EXPECT_TRUE(PoWOrV::gpuInitPersistent()) << "a sound device is used again";
}

// After a header refresh the kernel must hash the new header: the same
// length rewrites the buffer, another length replaces the buffer and must
// re-point the kernel's header arguments at it.
TEST_F(GpuStandIn, TheKernelHashesTheHeaderOfTheLatestRefresh) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    const orvane::test::StderrCapture quiet;
    ASSERT_TRUE(PoWOrV::gpuInitPersistent());
    uint8_t salt = 40;
    for (const size_t length : {164u, 164u, 100u, 248u, 1u, 1u}) {
        const auto header = patternHeader(length, ++salt);
        PoWOrV::init(header);
        ASSERT_TRUE(PoWOrV::gpuUpdateHeaderAndTarget()) << length;
        for (const uint64_t nonce : {7ULL, 0xfedcba9876543210ULL}) {
            PoWOrV::Hash32 gpuHash{};
            ASSERT_TRUE(PoWOrV::gpuHashOfOneNonce(nonce, gpuHash)) << length;
            EXPECT_EQ(gpuHash, PoWOrV::finalizeCPU(nonce, PoWOrV::calculateH1ForHeader(header, nonce)))
                << length << "-byte header, nonce " << nonce;
        }
    }
}

}  // namespace
