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

Address publicKeyAddress(uint32_t layer, uint64_t tree, uint32_t keyPair) noexcept {
    Address address = Address::of(layer, tree, AddressType::WotsPublicKey);
    address.setKeyPair(keyPair);
    return address;
}

// Chains of one recovery, run four at a time: whenever a lane's chain
// reaches its end the next waiting chain takes the lane, so the four-way
// Keccak stays full until the last chains. Longest chains go first, which
// keeps the ragged tail short. Idle lanes hash their stale message, unused.
class ChainScheduler {
public:
    ChainScheduler(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t keyPair,
                   uint8_t (&values)[kWotsLen][kN], const WotsDigits& digits) noexcept
        : inputs_(context), values_(values), digits_(digits) {
        for (unsigned lane = 0; lane < 4; ++lane)
            inputs_.address(lane) = chainAddress(layer, tree, keyPair, 0, AddressType::WotsHash);
        // Order by remaining steps, most first (a counting sort over 1..15).
        for (unsigned steps = kLastStep; steps > 0; --steps) {
            for (unsigned chain = 0; chain < kWotsLen; ++chain) {
                if (kLastStep - digits[chain] == steps) order_[waiting_++] = static_cast<uint8_t>(chain);
            }
        }
    }

    void run() noexcept {
        while (fillIdleLanes()) {
            for (unsigned lane = 0; lane < 4; ++lane) {
                if (chains_[lane] >= 0) inputs_.address(lane).setHash(positions_[lane]);
            }
            inputs_.hashInPlace(kN);
            for (unsigned lane = 0; lane < 4; ++lane) {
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
        for (unsigned lane = 0; lane < 4; ++lane) {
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

    TweakedInputsX4 inputs_;
    uint8_t (&values_)[kWotsLen][kN];
    const WotsDigits& digits_;
    std::array<int, 4> chains_{-1, -1, -1, -1};
    std::array<uint32_t, 4> positions_{};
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
        checksum += kLastStep - digits[i];
    }
    // 12 bits of checksum, shifted to fill two bytes, read as three digits.
    checksum <<= 4;
    digits[kWotsLen1] = (checksum >> 12) & 0x0f;
    digits[kWotsLen1 + 1] = (checksum >> 8) & 0x0f;
    digits[kWotsLen1 + 2] = (checksum >> 4) & 0x0f;
    return digits;
}

void wotsLeavesX4(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t firstKeyPair,
                  const std::optional<WotsSigning>& signing, std::array<HashValue, 4>& leaves) noexcept {
    uint8_t ends[4][kWotsLen][kN];
    TweakedInputsX4 inputs(context);
    for (uint32_t chain = 0; chain < kWotsLen; ++chain) {
        for (unsigned lane = 0; lane < 4; ++lane)
            inputs.address(lane) = chainAddress(layer, tree, firstKeyPair + lane, chain, AddressType::WotsPrf);
        inputs.prfInPlace();

        const unsigned signAt = signing ? (*signing->digits)[chain] : kWotsW;
        for (unsigned lane = 0; lane < 4; ++lane) inputs.address(lane).setType(AddressType::WotsHash);
        for (uint32_t step = 0; step < kLastStep; ++step) {
            if (step == signAt) std::memcpy(signing->signature + chain * kN, inputs.message(signing->lane), kN);
            for (unsigned lane = 0; lane < 4; ++lane) inputs.address(lane).setHash(step);
            inputs.hashInPlace(kN);
        }
        if (signAt == kLastStep) std::memcpy(signing->signature + chain * kN, inputs.message(signing->lane), kN);
        for (unsigned lane = 0; lane < 4; ++lane) std::memcpy(ends[lane][chain], inputs.message(lane), kN);
    }

    std::array<Address, 4> addresses;
    for (unsigned lane = 0; lane < 4; ++lane) addresses[lane] = publicKeyAddress(layer, tree, firstKeyPair + lane);
    thashX4(context, addresses, {&ends[0][0][0], &ends[1][0][0], &ends[2][0][0], &ends[3][0][0]}, kWotsBytes,
            {leaves[0].data(), leaves[1].data(), leaves[2].data(), leaves[3].data()});
}

void wotsLeafFromSignature(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t keyPair,
                           const uint8_t* signature, const uint8_t* message, uint8_t* leaf) noexcept {
    const WotsDigits digits = wotsDigits(message);
    uint8_t values[kWotsLen][kN];
    std::memcpy(values, signature, kWotsBytes);
    ChainScheduler(context, layer, tree, keyPair, values, digits).run();
    thash(context, publicKeyAddress(layer, tree, keyPair), std::span<const uint8_t>(&values[0][0], kWotsBytes), leaf);
}

}  // namespace orvane::sphincs
