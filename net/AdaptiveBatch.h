// The rule that sizes block-batch requests from the last batch received:
// aim for about 16 MiB of blocks per batch, moving a quarter of the way from
// the current size to that aim each time. A pure function; the batch handler
// stores the result in `adaptiveBatchSize` and logs the change.
#pragma once

#include <cstdint>

inline constexpr int kDefaultBatchSize = 64;
inline constexpr int kMaxBatchSize = 256;

struct BatchSizeStep {
    int size = kDefaultBatchSize;  // the new batch size, 1..256
    uint64_t averageBlockBytes = 0;  // the batch's bytes per accepted block, at least 100
    int acceptedBlocks = 1;          // the accepted blocks counted, at least 1
};

// The next batch size after a batch of `payloadBytes` bytes of which the chain
// accepted `acceptedBlocks` blocks (a batch with at least one block).
[[nodiscard]] BatchSizeStep nextBatchSize(int current, int acceptedBlocks, uint64_t payloadBytes) noexcept;
