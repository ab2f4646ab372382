// The real 2048 MiB dataset: builds 268435456 words on the CPU (minutes).
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_walk.h"

namespace {

std::vector<uint8_t> blockLikeHeader() {
    std::vector<uint8_t> header = {'O', 'R', 'V', 'P', 'O', 'W', '1', 0};
    for (uint8_t i = 0; header.size() < 164; ++i) header.push_back(static_cast<uint8_t>(i * 29 + 3));
    return header;
}

TEST(FullDataset, DatasetWalkAndMinerAgreeWithTheLowMemoryVerifier) {
    PoWOrV::generateRamBuffer(2048, 2048, 1024);
    const auto& words = PoWOrV::getRamBufferRef();
    ASSERT_EQ(words.size(), 268435456u);
    const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(2048, 1024));
    for (const uint64_t index : {0ULL, 1ULL, 123456789ULL, 268435454ULL, 268435455ULL}) {
        EXPECT_EQ(words[index], PoWOrV::detail::datasetWord(seed, index)) << "word " << index;
    }

    // The profile of the base bits is the one just built: no regeneration.
    const uint64_t generation = PoWOrV::getRamBufferGeneration();
    PoWOrV::ensureRamBufferReady(0x1e00ffff);
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), generation);

    const auto header = blockLikeHeader();
    PoWOrV::init(header);
    PoWOrV::setDifficulty(0x1e00ffff);
    for (const uint64_t nonce : {0ULL, 1ULL, 987654321ULL, ~0ULL}) {
        const auto expected = PoWOrV::verifyHashLowMemory(header, 0x1e00ffff, nonce);
        EXPECT_EQ(PoWOrV::finalizeCPU(nonce, PoWOrV::calculateH1ForHeader(header, nonce)), expected) << nonce;
        EXPECT_EQ(PoWOrV::verifyHash(nonce), expected) << nonce;
    }

    // An easy target with the same memory profile: found at once on several threads.
    PoWOrV::setDifficulty(0x20ffffff);
    for (const uint32_t threads : {4u, 0u}) {
        const PoWOrV::GPUResult result = PoWOrV::mineCPU(1000, 256, threads);
        ASSERT_TRUE(result.found) << threads << " threads";
        EXPECT_EQ(result.hash, PoWOrV::verifyHashLowMemory(header, 0x20ffffff, result.nonce));
        EXPECT_EQ(result.h1, PoWOrV::calculateH1ForHeader(header, result.nonce));
        EXPECT_TRUE(PoWOrV::isValidHash(result.hash));
    }

    // Without a GPU the hybrid miner's GPU share finds nothing and the CPU share still wins.
    EXPECT_FALSE(PoWOrV::gpuInitPersistent());
    const PoWOrV::GPUResult hybrid = PoWOrV::mineHybridFullPersistent(5000, 1024, 128, 4);
    ASSERT_TRUE(hybrid.found);
    EXPECT_GE(hybrid.nonce, 5000u + 1024u);
    EXPECT_EQ(hybrid.hash, PoWOrV::verifyHashLowMemory(header, 0x20ffffff, hybrid.nonce));
    const PoWOrV::GPUResult cpuOnly = PoWOrV::mineHybridFullPersistent(7000, 0, 64, 2);
    ASSERT_TRUE(cpuOnly.found);
    EXPECT_EQ(cpuOnly.hash, PoWOrV::verifyHashLowMemory(header, 0x20ffffff, cpuOnly.nonce));
    EXPECT_FALSE(PoWOrV::mineHybridFullPersistent(9000, 1024, 0, 2).found);
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), generation);
}

}  // namespace
