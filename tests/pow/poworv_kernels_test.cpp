// The embedded OpenCL kernels compiled and run on whatever OpenCL device the
// machine has (PoCL's CPU device where there is no GPU), over small ranges,
// against the CPU rules.
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_buffer_internal.h"
#include "pow/poworv_engine.h"
#include "pow/testing/kernel_harness.h"

namespace {

using PoWOrV::testing::KernelHarness;

std::vector<uint8_t> patternBytes(size_t length, uint8_t salt) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 29 + salt);
    return bytes;
}

std::unique_ptr<KernelHarness> openOrSkip(KernelHarness::Source source) {
    std::string error;
    auto harness = KernelHarness::open(source, error);
    if (!harness) ADD_FAILURE() << "kernel not available: " << error;
    return harness;
}

// Seeds of 32 bytes (the real one) and of lengths whose message fills SHA-3's
// 136-byte rate exactly or straddles it.
TEST(EmbeddedKernels, DatasetKernelComputesTheCanonicalWords) {
    const auto harness = openOrSkip(KernelHarness::Source::Ramgen);
    ASSERT_TRUE(harness);
    for (const size_t seedLength : {32u, 127u, 128u, 129u, 248u}) {
        const auto seed = seedLength == 32 ? PoWOrV::makeDatasetSeed(2048, 1024) : patternBytes(seedLength, 7);
        const auto words = harness->generateWords(seed, 2048);
        ASSERT_TRUE(words) << seedLength;
        for (uint64_t i = 0; i < words->size(); ++i) {
            ASSERT_EQ((*words)[i], PoWOrV::detail::datasetWordOfSeed(seed, i)) << "seed " << seedLength << " word " << i;
        }
    }
}

class FullKernel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        harness = KernelHarness::open(KernelHarness::Source::Full, error).release();
        if (!harness) openError = error;
        const auto seed = PoWOrV::makeDatasetSeed(1, 64);
        words.resize(4096);
        for (uint64_t i = 0; i < words.size(); ++i) words[i] = PoWOrV::detail::datasetWordOfSeed(seed, i);
    }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(harness) << "kernel not available: " << openError; }

    static PoWOrV::Hash32 cpuHash(const std::vector<uint8_t>& header, uint64_t nonce) {
        return PoWOrV::hashOverDataset(nonce, PoWOrV::calculateH1ForHeader(header, nonce), kSteps, words);
    }

    static constexpr uint32_t kSteps = 64;
    static inline KernelHarness* harness = nullptr;
    static inline std::string openError;
    static inline std::vector<uint64_t> words;
};

// One work-item per launch under the all-0xff target claims every nonce, so
// each nonce's kernel hash can be read back and compared. Header lengths
// cover the block header, one byte, and 128 bytes (header and nonce then
// fill exactly one SHA-3 block, where a padding slip would show).
TEST_F(FullKernel, GivesTheCpuHashForEveryNonce) {
    PoWOrV::Hash32 everything;
    everything.fill(0xff);
    for (const size_t headerLength : {164u, 1u, 128u, 248u}) {
        const auto header = patternBytes(headerLength, 3);
        for (uint64_t nonce = 0xfffffffffffffffdULL; nonce != 3; ++nonce) {  // wraps through 2^64
            const auto run = harness->runFull(header, words, kSteps, everything, nonce, 1);
            ASSERT_TRUE(run);
            ASSERT_TRUE(run->found);
            EXPECT_EQ(run->nonce, nonce);
            EXPECT_EQ(run->hash, cpuHash(header, nonce)) << headerLength << "-byte header, nonce " << nonce;
        }
    }
}

// The first range of 32 nonces that holds a winner and the first that holds
// none, so that both answers are asked for.
TEST_F(FullKernel, ReportsAWinnerOfTheRangeThatMeetsTheTarget) {
    const auto header = patternBytes(164, 11);
    const PoWOrV::Hash32 target = PoWOrV::expandTarget(0x200fffff);  // about one nonce in sixteen
    std::vector<std::pair<uint64_t, bool>> ranges;  // start, holds a winner
    bool withWinner = false;
    bool withoutWinner = false;
    for (uint64_t start = 0; start < 200 * 32 && !(withWinner && withoutWinner); start += 32) {
        bool anyWinner = false;
        for (uint64_t nonce = start; nonce < start + 32; ++nonce) {
            anyWinner |= PoWOrV::meetsTarget(cpuHash(header, nonce), target);
        }
        if (anyWinner ? withWinner : withoutWinner) continue;
        (anyWinner ? withWinner : withoutWinner) = true;
        ranges.emplace_back(start, anyWinner);
    }
    ASSERT_TRUE(withWinner && withoutWinner) << "no range of each kind among the first 200";
    for (const auto& [start, anyWinner] : ranges) {
        const auto run = harness->runFull(header, words, kSteps, target, start, 32);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->found, anyWinner) << start;
        if (!run->found) continue;
        EXPECT_GE(run->nonce, start);
        EXPECT_LT(run->nonce, start + 32);
        EXPECT_EQ(run->hash, cpuHash(header, run->nonce));
        EXPECT_TRUE(PoWOrV::meetsTarget(run->hash, target));
    }
}

TEST_F(FullKernel, ClaimsNothingForAHeaderBeyondItsBuffer) {
    PoWOrV::Hash32 everything;
    everything.fill(0xff);
    const auto run = harness->runFull(patternBytes(249, 5), words, kSteps, everything, 0, 4);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->found);
}

}  // namespace
