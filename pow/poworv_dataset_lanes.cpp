#include "pow/poworv_dataset_lanes.h"

namespace PoWOrV::detail {

namespace {

constexpr unsigned kIndexLane = 4;
constexpr unsigned kFirstPadLane = 5;  // the byte after the 40-byte message
constexpr unsigned kLastRateLane = 16;
constexpr uint64_t kSha3FirstPad = 0x06;
constexpr uint64_t kSha3LastPad = 0x8000000000000000ULL;

}  // namespace

void fillDatasetWords(const orvane::KeccakParallelForm& form, const SeedLanes& seed, uint64_t first,
                      std::span<uint64_t> words) noexcept {
    // The padded block of every word, the index lane aside; the form counts the index.
    uint64_t block[25] = {seed.lanes[0], seed.lanes[1], seed.lanes[2], seed.lanes[3]};
    block[kFirstPadLane] = kSha3FirstPad;
    block[kLastRateLane] = kSha3LastPad;
    form.firstLanesOfCounterStates(block, kIndexLane, first, words.data(), words.size());
}

}  // namespace PoWOrV::detail
