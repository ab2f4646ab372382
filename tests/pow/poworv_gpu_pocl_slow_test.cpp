// The GPU paths end to end with PoCL's CPU device standing in for a GPU
// (through the test-only device override): the dataset kernel with its
// self-test, the persistent context with its self-test, GPU batches whose
// winners are re-checked, header refreshes and the hybrid miner. Builds the
// real 2048 MiB dataset and uploads it, so it needs minutes and ~6 GiB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_walk.h"
#include "pow/testing/mining_device.h"
#include "support/StderrCapture.h"

namespace {

using testing::HasSubstr;

std::vector<uint8_t> patternHeader(size_t length, uint8_t salt) {
    std::vector<uint8_t> header(length);
    for (size_t i = 0; i < length; ++i) header[i] = static_cast<uint8_t>(i * 29 + salt);
    return header;
}

void expectVerifiedWin(const PoWOrV::GPUResult& result, const std::vector<uint8_t>& header, uint64_t first,
                       uint64_t count) {
    ASSERT_TRUE(result.found);
    EXPECT_GE(result.nonce, first);
    EXPECT_LT(result.nonce, first + count);
    EXPECT_EQ(result.h1, PoWOrV::calculateH1ForHeader(header, result.nonce));
    EXPECT_EQ(result.hash, PoWOrV::verifyHashLowMemory(header, 0x20ffffff, result.nonce));
}

TEST(PoclAsGpu, PersistentContextMinesAndEveryWinnerIsRechecked) {
    const PoWOrV::testing::ScopedAnyMiningDevice anyDevice;

    const orvane::test::StderrCapture capture;
    PoWOrV::generateRamBuffer(2048, 2048, 1024);
    EXPECT_THAT(capture.text(), HasSubstr("[RAM BUFFER GPU] Generated in "));
    const auto& words = PoWOrV::getRamBufferRef();
    ASSERT_EQ(words.size(), 268435456u);
    const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(2048, 1024));
    for (const uint64_t index : {0ULL, 77777777ULL, 268435455ULL}) {
        EXPECT_EQ(words[index], PoWOrV::detail::datasetWord(seed, index)) << index;
    }

    const auto header = patternHeader(164, 3);
    PoWOrV::init(header);
    PoWOrV::setDifficulty(0x20ffffff);  // base profile, nearly every nonce wins
    const orvane::test::StderrCapture capture2;
    ASSERT_TRUE(PoWOrV::gpuInitPersistent());
    const std::string initLog = capture2.text();
    EXPECT_THAT(initLog, HasSubstr("[PoWOrV GPU SELFTEST] GPU and CPU pipelines match.\n"));
    EXPECT_THAT(initLog, HasSubstr("[PoWOrV GPU PERSIST] Initialization complete for device 0\n"));

    const orvane::test::StderrCapture capture3;
    EXPECT_TRUE(PoWOrV::gpuInitPersistent());  // nothing changed: reused without a word
    EXPECT_EQ(capture3.text(), "");
    ASSERT_TRUE(PoWOrV::gpuUpdateHeaderAndTarget());
    expectVerifiedWin(PoWOrV::mineGPUFullPersistent(100, 256), header, 100, 256);

    // A header of another length gets a buffer of its own; 128 bytes plus the
    // nonce fill exactly one SHA-3 block.
    const auto shorter = patternHeader(128, 9);
    PoWOrV::init(shorter);
    ASSERT_TRUE(PoWOrV::gpuUpdateHeaderAndTarget());
    expectVerifiedWin(PoWOrV::mineGPUFullPersistent(0, 256), shorter, 0, 256);

    // Both halves find a winner: the GPU's is the one reported.
    expectVerifiedWin(PoWOrV::mineHybridFullPersistent(1000, 256, 256, 2), shorter, 1000, 256);

    PoWOrV::init(patternHeader(249, 1));
    EXPECT_FALSE(PoWOrV::gpuUpdateHeaderAndTarget());
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    EXPECT_FALSE(PoWOrV::mineGPUFullPersistent(0, 256).found);

    // A released dataset makes the next initialisation rebuild, and refuse.
    PoWOrV::init(header);
    ASSERT_TRUE(PoWOrV::gpuInitPersistent());
    PoWOrV::freeRamBuffer();
    const orvane::test::StderrCapture capture4;
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    const std::string rebuildLog = capture4.text();
    EXPECT_THAT(rebuildLog, HasSubstr("Device or RAM dataset changed; re-initializing VRAM context."));
    EXPECT_THAT(rebuildLog, HasSubstr("ramBuffer is empty! Call generateRamBuffer() first."));
    PoWOrV::gpuShutdownPersistent();
}

}  // namespace
