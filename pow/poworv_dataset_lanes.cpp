#include "pow/poworv_dataset_lanes.h"

#include <algorithm>
#include <cstring>

namespace PoWOrV::detail {

namespace {

constexpr unsigned kIndexLane = 4;
constexpr unsigned kFirstPadLane = 5;  // the byte after the 40-byte message
constexpr unsigned kLastRateLane = 16;
constexpr uint64_t kSha3FirstPad = 0x06;
constexpr uint64_t kSha3LastPad = 0x8000000000000000ULL;

// The padded block of every word but its index, laid out for `width` instances.
void writeSharedLanes(const SeedLanes& seed, unsigned width, orvane::KeccakParallelState& state) noexcept {
    std::memset(state.words, 0, sizeof(uint64_t) * 25 * width);
    for (unsigned instance = 0; instance < width; ++instance) {
        for (unsigned lane = 0; lane < 4; ++lane) state.words[width * lane + instance] = seed.lanes[lane];
        state.words[width * kFirstPadLane + instance] = kSha3FirstPad;
        state.words[width * kLastRateLane + instance] = kSha3LastPad;
    }
}

}  // namespace

void fillDatasetWords(const orvane::KeccakParallelForm& form, const SeedLanes& seed, uint64_t first,
                      std::span<uint64_t> words) noexcept {
    const unsigned width = form.width;
    orvane::KeccakParallelState state;
    for (size_t done = 0; done < words.size(); done += width) {
        writeSharedLanes(seed, width, state);
        for (unsigned instance = 0; instance < width; ++instance) {
            state.words[width * kIndexLane + instance] = first + done + instance;
        }
        form.permute(state);
        const size_t count = std::min<size_t>(width, words.size() - done);
        std::memcpy(words.data() + done, state.words, sizeof(uint64_t) * count);  // lane 0 of each instance
    }
}

}  // namespace PoWOrV::detail
