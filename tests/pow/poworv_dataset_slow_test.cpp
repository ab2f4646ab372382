// The real 2048 MiB dataset: builds 268435456 words on the CPU (minutes).
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keccak_parallel.h"
#include "pow/poworv.h"
#include "pow/poworv_dataset_lanes.h"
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
    uint64_t generation = PoWOrV::getRamBufferGeneration();
    PoWOrV::ensureRamBufferReady(0x1e00ffff);
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), generation);

    // Once freed, the same bits rebuild it and say so, with the bits in lowercase hex.
    PoWOrV::freeRamBuffer();
    testing::internal::CaptureStderr();
    PoWOrV::ensureRamBufferReady(0x1e00ffff);
    const std::string regenerationLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(regenerationLog.find("[PoWOrV] RAM dataset missing or stale; regenerating for bits 0x1e00ffff\n"),
              std::string::npos)
        << regenerationLog;
    ASSERT_EQ(words.size(), 268435456u);
    EXPECT_EQ(words[123456789], PoWOrV::detail::datasetWord(seed, 123456789));
    generation = PoWOrV::getRamBufferGeneration();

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

// Every word of the generated dataset, and of every parallel Keccak form,
// against the scalar routine; the comparison is spread over the machine's
// threads, in runs of odd length so that each form's short last group is
// exercised all along.
TEST(FullDataset, EveryWordOfTheDatasetAndOfEveryFormIsTheScalarWord) {
    PoWOrV::generateRamBuffer(2048, 2048, 1024);
    const auto& words = PoWOrV::getRamBufferRef();
    ASSERT_EQ(words.size(), 268435456u);
    const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(2048, 1024));
    const auto forms = orvane::availableKeccakParallel();
    constexpr uint64_t kRun = 4093;
    std::atomic<uint64_t> nextRun{0};
    std::mutex differencesMutex;
    std::map<std::string, uint64_t> firstDifference;  // by source: "dataset" or a form's name
    const auto noteDifference = [&](const std::string& source, uint64_t index) {
        std::lock_guard lock(differencesMutex);
        const auto [at, added] = firstDifference.emplace(source, index);
        if (!added) at->second = std::min(at->second, index);
    };
    const auto compareRuns = [&] {
        std::vector<std::vector<uint64_t>> formWords(forms.size(), std::vector<uint64_t>(kRun));
        for (uint64_t begin; (begin = kRun * nextRun++) < words.size();) {
            const uint64_t count = std::min<uint64_t>(kRun, words.size() - begin);
            for (size_t f = 0; f < forms.size(); ++f) {
                PoWOrV::detail::fillDatasetWords(*forms[f], seed, begin, std::span<uint64_t>(formWords[f]).first(count));
            }
            for (uint64_t k = 0; k < count; ++k) {
                const uint64_t expected = PoWOrV::detail::datasetWord(seed, begin + k);
                if (words[begin + k] != expected) noteDifference("dataset", begin + k);
                for (size_t f = 0; f < forms.size(); ++f) {
                    if (formWords[f][k] != expected) noteDifference(forms[f]->name, begin + k);
                }
            }
        }
    };
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(compareRuns);
    threads.clear();  // joins
    for (const auto& [source, index] : firstDifference) ADD_FAILURE() << source << " differs first at word " << index;
}

}  // namespace
