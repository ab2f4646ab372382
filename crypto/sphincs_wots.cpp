/*
 * Turns messages into chain positions and runs the hash chains from both sides. wotsLeaves walks
 * each chain from its secret start to its end, saving the signed key pair's value at the position
 * its digit names; wotsLeafFromSignature continues from those saved values to the same ends. Both
 * then compress the 67 ends under the public key address, so a matching signature gives the same
 * leaf. This holds only while both sides use the same digits, step numbers and addresses.
 */
#include "crypto/sphincs_wots.h"

#include <cstring>

namespace orvane::sphincs {

namespace {

constexpr unsigned kLastStep = kWotsW - 1;  // 15: a chain's end

Address chainAddress(uint32_t layer, uint64_t tree, uint32_t keyPair, uint32_t chain, AddressType type) noexcept {
    Address address = Address::of(layer, tree, type);
    address.setKeyPair(keyPair);
    address.setChain(chain);
    return address;
}

constexpr PerLane<int> filledWith(int value) noexcept {
    PerLane<int> values{};
    values.fill(value);
    return values;
}

// Shared by key generation and recovery, since the leaf comes out equal only if the ends are
// compressed under the same address.
Address publicKeyAddress(uint32_t layer, uint64_t tree, uint32_t keyPair) noexcept {
    Address address = Address::of(layer, tree, AddressType::WotsPublicKey);
    address.setKeyPair(keyPair);
    return address;
}

// Chains of one recovery, run a batch at a time: whenever a lane's chain
// reaches its end the next waiting chain takes the lane, so the parallel
// Keccak stays full until the last chains. Longest chains go first, which
// keeps the ragged tail short. Idle lanes are left out of the hash.
class ChainScheduler {
public:
    ChainScheduler(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t keyPair,
                   uint8_t (&values)[kWotsLen][kN], const WotsDigits& digits) noexcept
        : inputs_(context), values_(values), digits_(digits) {
        for (unsigned lane = 0; lane < inputs_.width(); ++lane)
            inputs_.address(lane) = chainAddress(layer, tree, keyPair, 0, AddressType::WotsHash);
        // Order by remaining steps, most first (a counting sort over 1..15).
        for (unsigned steps = kLastStep; steps > 0; --steps) {
            for (unsigned chain = 0; chain < kWotsLen; ++chain) {
                // A chain with digit 15 has no steps left and is never queued: its signature value
                // already is the end and stays in values_ untouched.
                if (kLastStep - digits[chain] == steps) order_[waiting_++] = static_cast<uint8_t>(chain);
            }
        }
    }

    void run() noexcept {
        while (fillIdleLanes()) {
            PerLane<uint8_t*> outputs{};
            for (unsigned lane = 0; lane < inputs_.width(); ++lane) {
                if (chains_[lane] < 0) continue;
                // The step is numbered by the position it starts from, as in wotsLeaves: a chain
                // with digit 13 hashes with 13 and 14, then stops at 15.
                inputs_.address(lane).setHash(positions_[lane]);
                outputs[lane] = inputs_.message(lane);
            }
            inputs_.hash(kN, outputs);
            for (unsigned lane = 0; lane < inputs_.width(); ++lane) {
                // The idle test has to come first, so that the position of an idle lane is not
                // advanced.
                if (chains_[lane] >= 0 && ++positions_[lane] == kLastStep) {
                    std::memcpy(values_[chains_[lane]], inputs_.message(lane), kN);
                    chains_[lane] = -1;
                }
            }
        }
    }

private:
    // Gives every idle lane the next waiting chain; false once all lanes are idle.
    bool fillIdleLanes() noexcept {
        bool active = false;
        for (unsigned lane = 0; lane < inputs_.width(); ++lane) {
            // With the queue used up a finished lane stays idle, while the others may still have
            // steps to run.
            if (chains_[lane] < 0 && next_ < waiting_) {
                const uint8_t chain = order_[next_++];
                chains_[lane] = chain;
                positions_[lane] = digits_[chain];
                inputs_.address(lane).setChain(chain);
                std::memcpy(inputs_.message(lane), values_[chain], kN);
            }
            active = active || chains_[lane] >= 0;
        }
        return active;
    }

    TweakedInputs inputs_;
    uint8_t (&values_)[kWotsLen][kN];
    const WotsDigits& digits_;
    // The chain each lane is working on, or -1 for an idle lane.
    PerLane<int> chains_ = filledWith(-1);
    // Steps already behind each lane's chain, which is also the hash address of its next step.
    PerLane<uint32_t> positions_{};
    std::array<uint8_t, kWotsLen> order_{};
    unsigned waiting_ = 0;
    unsigned next_ = 0;
};

}  // namespace

WotsDigits wotsDigits(const uint8_t* message) noexcept {
    WotsDigits digits{};
    unsigned checksum = 0;
    for (unsigned i = 0; i < kWotsLen1; ++i) {
        const uint8_t byte = message[i / 2];
        digits[i] = (i % 2 == 0) ? byte >> 4 : byte & 0x0f;
        // Raising a message digit lowers this sum, so no two different messages have digits where
        // one set is at least as high throughout, checksum included.
        checksum += kLastStep - digits[i];
    }
    // 12 bits of checksum, shifted to fill two bytes, read as three digits.
    checksum <<= 4;
    // For 32 bytes of 0x12 the sum is 32 * (14 + 13) = 864 = 0x360, which gives the digits 3, 6
    // and 0.
    digits[kWotsLen1] = (checksum >> 12) & 0x0f;
    digits[kWotsLen1 + 1] = (checksum >> 8) & 0x0f;
    digits[kWotsLen1 + 2] = (checksum >> 4) & 0x0f;
    return digits;
}

void wotsLeaves(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t firstKeyPair,
                const std::optional<WotsSigning>& signing, const PerLane<uint8_t*>& leaves) noexcept {
    const unsigned width = context.width();
    uint8_t ends[kMaxWidth][kWotsLen][kN];
    TweakedInputs inputs(context);
    // All lanes work on the same chain of different key pairs and take all 15 steps, so they stay
    // level and need no scheduler.
    for (uint32_t chain = 0; chain < kWotsLen; ++chain) {
        for (unsigned lane = 0; lane < width; ++lane)
            inputs.address(lane) = chainAddress(layer, tree, firstKeyPair + lane, chain, AddressType::WotsPrf);
        inputs.prfInPlace();

        // Without signing this is 16, which no step reaches, so the signing pointers are never
        // followed.
        const unsigned signAt = signing ? (*signing->digits)[chain] : kWotsW;
        for (unsigned lane = 0; lane < width; ++lane) inputs.address(lane).setType(AddressType::WotsHash);
        for (uint32_t step = 0; step < kLastStep; ++step) {
            // Copied before the hash, as the message has been through exactly `step` steps here:
            // digit 3 saves the value after steps 0, 1 and 2, and digit 0 the secret start itself.
            // Digit 15 is reached only after the loop.
            if (step == signAt) std::memcpy(signing->signature + chain * kN, inputs.message(signing->lane), kN);
            for (unsigned lane = 0; lane < width; ++lane) inputs.address(lane).setHash(step);
            inputs.hashInPlace(kN);
        }
        if (signAt == kLastStep) std::memcpy(signing->signature + chain * kN, inputs.message(signing->lane), kN);
        // Stored by lane first, so that each key's 67 ends lie together as one input of 2144
        // bytes.
        for (unsigned lane = 0; lane < width; ++lane) std::memcpy(ends[lane][chain], inputs.message(lane), kN);
    }

    PerLane<Address> addresses;
    PerLane<const uint8_t*> keys{};
    for (unsigned lane = 0; lane < width; ++lane) {
        addresses[lane] = publicKeyAddress(layer, tree, firstKeyPair + lane);
        keys[lane] = &ends[lane][0][0];
    }
    thashBatch(context, addresses, keys, kWotsBytes, leaves);
}

void wotsLeafFromSignature(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t keyPair,
                           const uint8_t* signature, const uint8_t* message, uint8_t* leaf) noexcept {
    const WotsDigits digits = wotsDigits(message);
    uint8_t values[kWotsLen][kN];
    // Worked on in a copy, because the scheduler replaces each value with its chain's end and the
    // signature is read-only.
    std::memcpy(values, signature, kWotsBytes);
    ChainScheduler(context, layer, tree, keyPair, values, digits).run();
    thash(context, publicKeyAddress(layer, tree, keyPair), std::span<const uint8_t>(&values[0][0], kWotsBytes), leaf);
}

}  // namespace orvane::sphincs
