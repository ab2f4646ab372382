/*
 * Produces SHAKE256 output of any length from input of any length. Absorbing XORs bytes into the
 * state at a running offset, the first squeeze pads and switches the object over for good, and
 * squeezing then reads bytes from the same offset. Both phases permute at the 136-byte block
 * boundary.
 */
#include "crypto/shake256.h"

#include <cassert>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/endian.h"
#include "crypto/keccak.h"

namespace orvane {

namespace {

constexpr size_t kRateLanes = Shake256::kRateBytes / 8;
constexpr uint8_t kDomainPadding = 0x1f;  // SHAKE suffix 1111 then the first pad bit

[[nodiscard]] inline uint8_t stateByte(const uint64_t* lanes, size_t index) noexcept {
    return static_cast<uint8_t>(lanes[index / 8] >> (8 * (index % 8)));
}

inline void xorStateByte(uint64_t* lanes, size_t index, uint8_t value) noexcept {
    lanes[index / 8] ^= static_cast<uint64_t>(value) << (8 * (index % 8));
}

}  // namespace

Shake256::Shake256() noexcept { std::memset(lanes_, 0, sizeof(lanes_)); }

// The state may hold secret-derived bytes (PRF inputs), so it goes wiped.
Shake256::~Shake256() { OPENSSL_cleanse(lanes_, sizeof(lanes_)); }

void Shake256::absorb(std::span<const uint8_t> bytes) noexcept {
    assert(!squeezing_);
    if (squeezing_) return;
    const uint8_t* data = bytes.data();
    size_t length = bytes.size();

    // Goes byte by byte up to a lane boundary, so that the next loop can XOR whole lanes. From
    // offset 133, three bytes complete the block and trigger the permutation.
    while (length != 0 && position_ % 8 != 0) {
        xorStateByte(lanes_, position_++, *data++);
        --length;
        if (position_ == kRateBytes) {
            keccakf(lanes_);
            position_ = 0;
        }
    }
    while (length >= 8) {
        lanes_[position_ / 8] ^= endian::loadLE64(data);
        data += 8;
        length -= 8;
        position_ += 8;
        if (position_ == kRateBytes) {
            keccakf(lanes_);
            position_ = 0;
        }
    }
    // At most 7 bytes remain and the offset is a multiple of 8 no higher than 128, so it ends at
    // 135 or less. The block cannot fill here, and finish always has room for its padding.
    while (length != 0) {
        xorStateByte(lanes_, position_++, *data++);
        --length;
    }
}

void Shake256::finish() noexcept {
    xorStateByte(lanes_, position_, kDomainPadding);
    xorStateByte(lanes_, kRateBytes - 1, 0x80);
    keccakf(lanes_);
    position_ = 0;
    squeezing_ = true;
}

void Shake256::squeeze(std::span<uint8_t> output) noexcept {
    if (!squeezing_) finish();
    for (uint8_t& byte : output) {
        // Permutes only when another byte is wanted, so reading exactly 136 bytes costs no extra
        // permutation.
        if (position_ == kRateBytes) {
            keccakf(lanes_);
            position_ = 0;
        }
        byte = stateByte(lanes_, position_++);
    }
}

void shake256(std::span<uint8_t> output, std::span<const uint8_t> input) noexcept {
    Shake256 hash;
    hash.absorb(input);
    hash.squeeze(output);
}

static_assert(kRateLanes * 8 == Shake256::kRateBytes);

}  // namespace orvane
