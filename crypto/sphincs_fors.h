// FORS, the few-time signature at the bottom of SPHINCS+: 35 trees of 512
// leaves, one leaf revealed per tree. Signing builds each tree a batch of
// leaves at a time; recovery walks a batch of the 35 paths at a time.
// Stateless; the caller's HashContext carries the seeds and the batch width.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/sphincs_hash.h"

namespace orvane::sphincs {

using ForsIndices = std::array<uint32_t, kForsTrees>;

// The 35 leaf indices: index i is bits 9i .. 9i+8 of the message, each byte
// read from its least significant bit and the first bit read the lowest.
[[nodiscard]] ForsIndices forsIndices(const uint8_t* message) noexcept;

// Writes the FORS signature (kForsBytes) of the 40-byte message by the FORS
// key pair at (tree, keyPair) of layer 0, and its public key.
void forsSign(const HashContext& context, const uint8_t* message, uint64_t tree, uint32_t keyPair,
              uint8_t* signature, uint8_t* publicKey) noexcept;

// The FORS public key that the signature of the message implies.
void forsPublicKeyFromSignature(const HashContext& context, const uint8_t* message, uint64_t tree,
                                uint32_t keyPair, const uint8_t* signature, uint8_t* publicKey) noexcept;

}  // namespace orvane::sphincs
