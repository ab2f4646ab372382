// WOTS+ with w = 16 over 32-byte messages, as SPHINCS+ uses it: the message
// digits with their checksum, key generation of a batch of leaves at once
// (which also yields the signature of one of them), and the public key
// recovered from a signature. Stateless; the caller's HashContext carries the
// seeds and the batch width.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/sphincs_hash.h"

namespace orvane::sphincs {

using WotsDigits = std::array<uint8_t, kWotsLen>;

// The 64 base-16 digits of the message (high nibble first) and the 3 digits
// of its checksum.
[[nodiscard]] WotsDigits wotsDigits(const uint8_t* message) noexcept;

// Which leaf of the batch to sign, and what.
struct WotsSigning {
    unsigned lane;              // the key pair firstKeyPair + lane
    const WotsDigits* digits;   // of the message signed
    uint8_t* signature;         // kWotsBytes
};

// The compressed public keys (tree leaves) of key pairs firstKeyPair ..
// firstKeyPair + width - 1 of the tree at (layer, tree), into leaves[lane];
// with signing set, also the WOTS+ signature of that lane's key pair.
void wotsLeaves(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t firstKeyPair,
                const std::optional<WotsSigning>& signing, const PerLane<uint8_t*>& leaves) noexcept;

// The compressed public key that the signature of the message implies for
// key pair keyPair of the tree at (layer, tree).
void wotsLeafFromSignature(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t keyPair,
                           const uint8_t* signature, const uint8_t* message, uint8_t* leaf) noexcept;

}  // namespace orvane::sphincs
