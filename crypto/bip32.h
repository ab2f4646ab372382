// The BIP32 master extended private key of a seed (HMAC-SHA512 keyed with
// "Bitcoin seed"), with the main-network private version. No child keys are
// derived. ExtendedKey wipes its key and chain code when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secure_memory.h"

namespace orvane::bip32 {

inline constexpr uint32_t kMainnetPrivateVersion = 0x0488ADE4;
inline constexpr size_t kMinSeedBytes = 16;
inline constexpr size_t kMaxSeedBytes = 64;
inline constexpr size_t kSerializedBytes = 78;

struct ExtendedKey {
    uint32_t version = kMainnetPrivateVersion;
    uint8_t depth = 0;
    std::array<uint8_t, 4> parentFingerprint{};
    uint32_t childNumber = 0;
    std::array<uint8_t, 32> chainCode{};
    std::array<uint8_t, 32> privateKey{};  // big-endian scalar, 0 < key < n

    ExtendedKey() = default;
    ExtendedKey(const ExtendedKey&) = default;
    ExtendedKey& operator=(const ExtendedKey&) = default;
    ~ExtendedKey() { wipe(); }

    void wipe() noexcept {
        OPENSSL_cleanse(chainCode.data(), chainCode.size());
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
    }
};

// The master key of a 16- to 64-byte seed. Throws std::invalid_argument for
// another seed length and std::runtime_error when the HMAC fails or its left
// half is not a valid secp256k1 scalar (zero or at least the group order).
[[nodiscard]] ExtendedKey masterKeyFromSeed(std::span<const uint8_t> seed);

// The 78-byte serialisation before Base58Check: version, depth, parent
// fingerprint, child number (big-endian), chain code, 0x00 and the key.
[[nodiscard]] SecureBytes serializePrivate(const ExtendedKey& key);

}  // namespace orvane::bip32
