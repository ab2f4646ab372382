#include "net/sync/AdaptiveBatch.h"

#include <algorithm>

namespace {

constexpr uint64_t kBatchByteAim = 16777216;
constexpr uint64_t kMinAverageBlockBytes = 100;

}  // namespace

BatchSizeStep nextBatchSize(int current, int blockEntries, uint64_t payloadBytes) noexcept {
    BatchSizeStep step;
    step.blockEntries = std::max(blockEntries, 1);
    step.averageBlockBytes =
        std::max(payloadBytes / static_cast<uint64_t>(step.blockEntries), kMinAverageBlockBytes);
    const int64_t target = std::clamp<int64_t>(static_cast<int64_t>(kBatchByteAim / step.averageBlockBytes), 1,
                                               kMaxBatchSize);
    const int64_t from = current;
    // The division truncates toward zero: a size within three of its aim stays where it is.
    const int64_t next = from + (target - from) / 4;
    step.size = static_cast<int>(std::clamp<int64_t>(next, 1, kMaxBatchSize));
    return step;
}
