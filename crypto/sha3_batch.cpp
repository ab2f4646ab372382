/*
 * Hashes a group of short messages with one call of a parallel Keccak permutation. Each message is
 * padded in a local block, spread into the interleaved state, and its digest is gathered from the
 * same positions afterwards.
 */
#include "crypto/sha3_batch.h"

#include <cstring>

#include "crypto/endian.h"

namespace orvane {
namespace {

constexpr unsigned kRateLanes = 17;  // 136 bytes
constexpr uint8_t kSha3FirstPad = 0x06;
constexpr uint8_t kSha3LastPad = 0x80;

}  // namespace

void sha3_256OneBlock(const KeccakParallelForm& form, const std::span<const uint8_t>* messages, unsigned count,
                      std::array<uint8_t, 32>* digests) noexcept {
    const unsigned width = form.width;
    KeccakParallelState state;
    // Clears the capacity lanes, and also the instances from count up to width, which are permuted
    // but never read.
    std::memset(state.words, 0, sizeof(uint64_t) * 25 * width);
    for (unsigned instance = 0; instance < count; ++instance) {
        uint8_t block[8 * kRateLanes] = {};
        // An empty span may carry a null pointer, which memcpy must never see.
        if (!messages[instance].empty()) std::memcpy(block, messages[instance].data(), messages[instance].size());
        // XOR lets both pads share a byte: a 135-byte message ends in 0x06 ^ 0x80 = 0x86.
        block[messages[instance].size()] ^= kSha3FirstPad;
        block[sizeof(block) - 1] ^= kSha3LastPad;
        for (unsigned lane = 0; lane < kRateLanes; ++lane) {
            state.words[width * lane + instance] = endian::loadLE64(block + 8 * lane);
        }
    }
    form.permute(state);
    for (unsigned instance = 0; instance < count; ++instance) {
        for (unsigned lane = 0; lane < 4; ++lane) {
            endian::storeLE64(digests[instance].data() + 8 * lane, state.words[width * lane + instance]);
        }
    }
}

}  // namespace orvane
