/*
 * Checks how the RAM dataset for the proof of work is built, cached, replaced and released. The
 * dataset and its generation counter are shared by the whole process, so a test that needs a fresh
 * build frees the buffer first, and the others compare the counter with a value read beforehand.
 * The contents are checked word by word against the formula for single words, and the log on
 * stderr shows which path a call took.
 */
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_walk.h"
#include "support/StderrCapture.h"

namespace {

using testing::HasSubstr;

struct Parameters {
    uint64_t sizeMB;
    uint32_t vramMB;
    uint32_t steps;
};

TEST(RamDataset, RefusesParametersOutsideTheProfileAndAcceptsItsEdges) {
    const uint64_t generation = PoWOrV::getRamBufferGeneration();
    // In order: unequal sizes, size zero, size 14747, no steps, and 14747 steps, one more than the
    // longest walk accepted below.
    const Parameters refused[] = {
        {2048, 3466, 1024}, {0, 0, 1024}, {14747, 14747, 1024}, {2048, 2048, 0}, {2048, 2048, 14747},
    };
    for (const auto& p : refused) {
        try {
            PoWOrV::generateRamBuffer(p.sizeMB, p.vramMB, p.steps);
            // Records the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << p.sizeMB << "/" << p.vramMB << "/" << p.steps << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "PoWOrV RAM parameters are outside the supported consensus profile");
        }
    }
    // A refused call must leave the current dataset alone, so the counter stands still.
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), generation);

    // The smallest size with the longest walk: both limits are inclusive.
    const orvane::test::StderrCapture quiet;
    EXPECT_NO_THROW(PoWOrV::generateRamBuffer(1, 1, 14746));
    // 1 MiB in 8-byte words: 1048576 / 8 = 131072.
    EXPECT_EQ(PoWOrV::getRamBufferRef().size(), 131072u);
}

// Small profiles (1 and 2 MiB) follow the same rules as the real ones and
// build in milliseconds on the CPU.
void expectCanonicalWords(uint32_t mebibytes, uint32_t steps) {
    const auto& words = PoWOrV::getRamBufferRef();
    ASSERT_EQ(words.size(), uint64_t{mebibytes} * 131072);
    // The seed depends on the size and on the number of steps, so both must be those of the last
    // build.
    const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(mebibytes, steps));
    for (uint64_t i = 0; i < words.size(); ++i) {
        if (words[i] != PoWOrV::detail::datasetWord(seed, i)) {
            // Leaves the helper at the first wrong word; a wrong seed would otherwise report
            // nearly all 131072 of them.
            FAIL() << "word " << i << " differs from W(" << i << ")";
        }
    }
}

TEST(RamDataset, HoldsTheCanonicalWordsAndReusesThemForTheSameProfile) {
    // Another test may have left this same profile in memory, and the first call would then be a
    // cache hit with no build to log.
    PoWOrV::freeRamBuffer();
    const orvane::test::StderrCapture capture;
    PoWOrV::generateRamBuffer(1, 1, 1024);
    const std::string firstLog = capture.text();
    EXPECT_THAT(firstLog, HasSubstr("[RAM BUFFER CPU] Using CPU fallback...\n"));  // no GPU on these machines
    expectCanonicalWords(1, 1024);

    const uint64_t generation = PoWOrV::getRamBufferGeneration();
    // An unchanged address together with an unchanged counter shows that the second call neither
    // rebuilt nor moved the words.
    const uint64_t* storage = PoWOrV::getRamBufferRef().data();
    const orvane::test::StderrCapture capture2;
    PoWOrV::generateRamBuffer(1, 1, 1024);
    EXPECT_THAT(capture2.text(),
                HasSubstr("[RAM BUFFER] [OK] CACHE HIT! Buffer already exists (1 MB, same seed), reusing...\n"));
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), generation);
    EXPECT_EQ(PoWOrV::getRamBufferRef().data(), storage);
}

// 1 MiB: the interval is floor(2^20 / 160) = 6553 words, so progress is
// reported after words 6553, 13106, ..., 131060 and then the closing line.
TEST(RamDataset, ReportsProgressAfterEveryMultipleOfTheInterval) {
    PoWOrV::freeRamBuffer();
    const orvane::test::StderrCapture capture;
    PoWOrV::generateRamBuffer(1, 1, 1024);
    const std::string log = capture.text();
    std::string progress = "[RAM BUFFER CPU] Using CPU fallback...\n";
    // Twenty reports, as 20 * 6553 = 131060. Integer division rounds down: the first says 4%
    // (655300 / 131072) and the last 99%.
    for (uint64_t word = 6553; word < 131072; word += 6553) {
        progress += "\r[RAM BUFFER CPU] Progress: " + std::to_string(100 * word / 131072) + "% (" +
                    std::to_string(word) + "/131072)";
    }
    // Ends before the elapsed time, which varies. All reports are matched as one string, so a
    // missing, extra or reordered one fails.
    progress += "\r[RAM BUFFER CPU] Progress: 100% - Generated in ";
    EXPECT_THAT(log, HasSubstr(progress));
    expectCanonicalWords(1, 1024);
}

TEST(RamDataset, RegeneratesAfterAProfileChangeOrARelease) {
    // Whether this builds or hits the cache does not matter, as the counter is read only
    // afterwards.
    PoWOrV::generateRamBuffer(1, 1, 1024);
    uint64_t generation = PoWOrV::getRamBufferGeneration();

    // Same size, other walk length: another seed, so another dataset.
    const orvane::test::StderrCapture capture;
    PoWOrV::generateRamBuffer(1, 1, 1025);
    EXPECT_THAT(capture.text(), HasSubstr("[RAM BUFFER CACHE CHECK] Seed mismatch details:"));
    // Each change must raise the counter by exactly one; the expected value moves along with it,
    // four steps in all.
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), ++generation);
    expectCanonicalWords(1, 1025);

    PoWOrV::generateRamBuffer(2, 2, 1025);
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), ++generation);
    expectCanonicalWords(2, 1025);

    // A release counts as a change too, so anyone holding the old generation can tell that its
    // words are gone.
    PoWOrV::freeRamBuffer();
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), ++generation);
    EXPECT_TRUE(PoWOrV::getRamBufferRef().empty());

    const orvane::test::StderrCapture capture2;
    // The same profile as before the release must be built again, not taken for a cache hit.
    PoWOrV::generateRamBuffer(2, 2, 1025);
    EXPECT_THAT(capture2.text(), HasSubstr("Generating NEW buffer (2 MB)"));
    EXPECT_EQ(PoWOrV::getRamBufferGeneration(), ++generation);
    expectCanonicalWords(2, 1025);
}

}  // namespace
