/*
 * Provides the hashes of SPHINCS+ on top of SHAKE256. Tweaked hashes put the public seed and a
 * 32-byte address before the input and drive the Keccak state directly, for one input or for a
 * batch of equal length. The two message hashes take input of any length and go through the
 * streaming Shake256 instead. HashContext carries the seeds and the Keccak form, and TweakedInputs
 * holds the prepared buffers of a batch.
 */
#include "crypto/sphincs_hash.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/endian.h"
#include "crypto/keccak.h"
#include "crypto/shake256.h"

namespace orvane::sphincs {

namespace {

constexpr unsigned kRateLanes = 17;
constexpr unsigned kHeaderLanes = 8;  // PK.seed and ADRS
constexpr uint64_t kShakePadFirst = 0x1f;
constexpr uint64_t kShakePadLast = 0x8000000000000000ULL;

// Absorbs PK.seed || ADRS || input into a zero state, pads and permutes. The
// input is read a whole lane at a time, so its length must be a multiple of 8.
void absorbTweaked(uint64_t lanes[25], const HashValue& seed, const Address& address,
                   const uint8_t* input, size_t inputBytes) noexcept {
    assert(inputBytes % 8 == 0);
    std::memset(lanes, 0, 25 * sizeof(uint64_t));
    for (unsigned lane = 0; lane < 4; ++lane) lanes[lane] = endian::loadLE64(seed.data() + 8 * lane);
    for (unsigned lane = 0; lane < 4; ++lane) lanes[4 + lane] = address.word64(lane);
    unsigned position = kHeaderLanes;
    for (size_t offset = 0; offset < inputBytes; offset += 8) {
        // The first block has room for 17 - 8 = 9 input lanes. Later blocks meet a permuted state,
        // so the input must be XORed in and not stored.
        lanes[position++] ^= endian::loadLE64(input + offset);
        if (position == kRateLanes) {
            keccakf(lanes);
            position = 0;
        }
    }
    // position is always below 17 here, because a full block resets it to 0. Two nodes of 32 bytes
    // end at lane 16, where both pads share one lane; the 1120 bytes of FORS roots end at lane 12
    // after eight permutations.
    lanes[position] ^= kShakePadFirst;
    lanes[kRateLanes - 1] ^= kShakePadLast;
    keccakf(lanes);
}

// The same over the interleaved state of a batch: lane l of instance k is
// words[width * l + k].
void absorbTweakedBatch(KeccakParallelState& state, const KeccakParallelForm& keccak, const HashValue& seed,
                        const PerLane<Address>& addresses, const PerLane<const uint8_t*>& inputs,
                        size_t inputBytes) noexcept {
    assert(inputBytes % 8 == 0);
    const unsigned width = keccak.width;
    uint64_t* words = state.words;
    std::memset(words, 0, sizeof(state.words));
    for (unsigned lane = 0; lane < 4; ++lane) {
        const uint64_t seedLane = endian::loadLE64(seed.data() + 8 * lane);
        // The seed is the same for the whole batch, so it is loaded once per lane and copied to
        // each instance. Only the addresses and inputs differ.
        for (unsigned k = 0; k < width; ++k) {
            words[width * lane + k] = seedLane;
            words[width * (4 + lane) + k] = addresses[k].word64(lane);
        }
    }
    unsigned position = kHeaderLanes;
    for (size_t offset = 0; offset < inputBytes; offset += 8) {
        // All inputs have the same length, so one position serves every instance and they reach
        // the block boundary together.
        for (unsigned k = 0; k < width; ++k) words[width * position + k] ^= endian::loadLE64(inputs[k] + offset);
        if (++position == kRateLanes) {
            keccak.permute(state);
            position = 0;
        }
    }
    for (unsigned k = 0; k < width; ++k) {
        words[width * position + k] ^= kShakePadFirst;
        words[width * (kRateLanes - 1) + k] ^= kShakePadLast;
    }
    keccak.permute(state);
}

}  // namespace

HashContext::HashContext(std::span<const uint8_t, kN> publicSeed, std::span<const uint8_t> secretSeed,
                         const KeccakParallelForm& keccak) noexcept
    : keccak_(keccak) {
    std::copy(publicSeed.begin(), publicSeed.end(), publicSeed_.begin());
    // Any size other than kN, such as the empty span given by verifyWith, skips the copy; such a
    // context must not be used for prfInPlace.
    if (secretSeed.size() == kN) std::copy(secretSeed.begin(), secretSeed.end(), secretSeed_.begin());
}

// OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away.
HashContext::~HashContext() { OPENSSL_cleanse(secretSeed_.data(), secretSeed_.size()); }

void thash(const HashContext& context, const Address& address, std::span<const uint8_t> input,
           uint8_t* output) noexcept {
    uint64_t lanes[25];
    absorbTweaked(lanes, context.publicSeed(), address, input.data(), input.size());
    // The output is written only after the whole input has been absorbed, so the two may overlap.
    for (unsigned lane = 0; lane < kN / 8; ++lane) endian::storeLE64(output + 8 * lane, lanes[lane]);
}

void thashBatch(const HashContext& context, const PerLane<Address>& addresses, const PerLane<const uint8_t*>& inputs,
                size_t inputBytes, const PerLane<uint8_t*>& outputs) noexcept {
    KeccakParallelState state;
    absorbTweakedBatch(state, context.keccak(), context.publicSeed(), addresses, inputs, inputBytes);
    const unsigned width = context.width();
    // Stores through outputs[k] for every k below the width, so each of those pointers must be
    // valid. As in thash, an output may overlap an input.
    for (unsigned k = 0; k < width; ++k) {
        for (unsigned lane = 0; lane < kN / 8; ++lane) endian::storeLE64(outputs[k] + 8 * lane, state.words[width * lane + k]);
    }
}

TweakedInputs::TweakedInputs(const HashContext& context) noexcept : context_(context), width_(context.width()) {
    // Seed, address and message must lie back to back, since a lane is hashed as one run of bytes
    // starting at its seed.
    static_assert(offsetof(Lane, address) == kN && offsetof(Lane, message) == 2 * kN);
    for (unsigned lane = 0; lane < kMaxWidth; ++lane) {
        lanes_[lane].seed = context.publicSeed();
        std::memset(lanes_[lane].message, 0, sizeof(lanes_[lane].message));
        // These pointers refer to this object's own lanes_, so they hold only as long as the
        // object stays in place.
        inputs_[lane] = reinterpret_cast<const uint8_t*>(&lanes_[lane]);
        messages_[lane] = lanes_[lane].message;
    }
}

// The lanes have held the secret seed and values derived from it, so they are wiped.
TweakedInputs::~TweakedInputs() { OPENSSL_cleanse(lanes_, sizeof(lanes_)); }

void TweakedInputs::prfInPlace() noexcept {
    // Every lane receives the same secret seed, so the results differ only through the addresses,
    // which the caller must set first. forsLeaves then finds each secret element in the lane's
    // message.
    for (unsigned lane = 0; lane < width_; ++lane) std::memcpy(message(lane), context_.secretSeed().data(), kN);
    hashInPlace(kN);
}

void prfMessage(std::span<const uint8_t, kN> secretPrf, std::span<const uint8_t, kN> randomness,
                std::span<const uint8_t> message, uint8_t* output) noexcept {
    // The two 32-byte values come before the message, so their boundaries are fixed whatever the
    // message length.
    Shake256 hash;
    hash.absorb(secretPrf);
    hash.absorb(randomness);
    hash.absorb(message);
    hash.squeeze(std::span<uint8_t>(output, kN));
}

void hashMessage(const uint8_t* randomizer, std::span<const uint8_t, kPublicKeyBytes> publicKey,
                 std::span<const uint8_t> message, std::span<uint8_t, kDigestBytes> digest) noexcept {
    // Signer and verifier both come through here, so the order of randomiser, public key and
    // message has to stay the same for old signatures to verify.
    Shake256 hash;
    hash.absorb(std::span<const uint8_t>(randomizer, kN));
    hash.absorb(publicKey);
    hash.absorb(message);
    hash.squeeze(digest);
}

}  // namespace orvane::sphincs
