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
    uint64_t averageBlockBytes = 0;  // the batch's bytes per block entry, at least 100
    int blockEntries = 1;            // the entries counted, at least 1
};

// The next batch size after a batch of `payloadBytes` bytes whose container
// held `blockEntries` blocks (a batch with at least one block). The entries,
// not the blocks the chain accepted, measure the block size: a batch of
// blocks already stored (two requests for the same start) says as much about
// block size as a new one and must not shrink the batch for every peer.
[[nodiscard]] BatchSizeStep nextBatchSize(int current, int blockEntries, uint64_t payloadBytes) noexcept;
