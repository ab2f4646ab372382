#include <vector>

#include <gtest/gtest.h>

#include "net/sync/AdaptiveBatch.h"

namespace {

struct BatchCase {
    const char* what;
    int current;
    int entries;
    uint64_t payloadBytes;
    int expectedSize;
    uint64_t expectedAverage;
};

TEST(AdaptiveBatch, MovesAQuarterOfTheWayToSixteenMebibytesPerBatch) {
    const BatchCase cases[] = {
        // 64 KiB blocks: aim 256, 64 + 192/4.
        {"small blocks grow the batch", 64, 10, 655360, 112, 65536},
        // 1 MiB blocks: aim 16, 64 - 48/4.
        {"large blocks shrink it", 64, 4, 4194304, 52, 1048576},
        // Tiny blocks: the average is held at 100 bytes, aim 256.
        {"the average has a floor of 100 bytes", 250, 50, 500, 251, 100},
        // A count of zero is held at one.
        {"an empty count counts as one", 64, 0, 8388608, 49, 8388608},
        // A block above 16 MiB aims at 0, which becomes 1: 4 + (1 - 4)/4 stays 4 (an aim of 0 would give 3).
        {"the aim never drops below one", 4, 1, 20000000, 4, 20000000},
        {"within three of the aim nothing moves", 253, 1, 65536, 253, 65536},
        {"a size of one grows", 1, 1, 100, 64, 100},
        {"the result never passes 256", 256, 1, 100, 256, 100},
        // An out-of-range current value is pulled back into range.
        {"a current value above 256 is clamped", 1000, 1, 100, 256, 100},
    };
    for (const BatchCase& c : cases) {
        const BatchSizeStep step = nextBatchSize(c.current, c.entries, c.payloadBytes);
        EXPECT_EQ(step.size, c.expectedSize) << c.what;
        EXPECT_EQ(step.averageBlockBytes, c.expectedAverage) << c.what;
        EXPECT_GE(step.blockEntries, 1) << c.what;
    }
}

// Batch after batch of one block size: small blocks grow the size 64, 112,
// 148, ... up to 253, within three of 256; 1 MiB blocks shrink it towards 16
// and it settles at 19. A batch of blocks already stored (two requests for
// the same start) holds as many entries as a new one and moves the size the
// same way; read as one block of the whole payload it would throw a settled
// size of 253 back to 191.
TEST(AdaptiveBatch, SuccessiveBatchesSettleNearTheirAimAndADuplicateBatchLeavesASettledSizeUnmoved) {
    const auto walk = [](int entriesPerBatch, uint64_t blockBytes, int batches) {
        std::vector<int> sizes{kDefaultBatchSize};
        for (int i = 0; i < batches; ++i) {
            const int entries = entriesPerBatch > 0 ? entriesPerBatch : sizes.back();
            sizes.push_back(nextBatchSize(sizes.back(), entries, blockBytes * static_cast<uint64_t>(entries)).size);
        }
        return sizes;
    };
    EXPECT_EQ(walk(0, 16384, 3), (std::vector<int>{64, 112, 148, 175}));
    const std::vector<int> small = walk(0, 16384, 20);
    EXPECT_EQ(small.back(), 253);
    const std::vector<int> large = walk(0, 1048576, 20);
    EXPECT_EQ((std::vector<int>(large.begin(), large.begin() + 5)), (std::vector<int>{64, 52, 43, 37, 32}));
    EXPECT_EQ(large.back(), 19);

    // 253 entries of 16 KiB, every one already stored: nothing moves.
    EXPECT_EQ(nextBatchSize(253, 253, 253u * 16384u).size, 253);
    EXPECT_EQ(nextBatchSize(253, 1, 253u * 16384u).size, 191) << "what counting the blocks added would do";
}

TEST(AdaptiveBatch, AverageOfAHugeBatchDoesNotOverflow) {
    // 40 MiB over one block: computed in 64 bits.
    const BatchSizeStep step = nextBatchSize(64, 1, 41943040);
    EXPECT_EQ(step.averageBlockBytes, 41943040u);
    EXPECT_EQ(step.size, 64 + (1 - 64) / 4);
}

}  // namespace
