// SHA3-256 of several short messages at once on a parallel Keccak form: a
// message of at most 135 bytes is a single padded block, so one permutation
// call hashes a whole group. The digests equal those of sha3_Init256,
// sha3_Update and sha3_Finalize. For hot loops over many small records (the
// UTXO state root); pure and reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/keccak_parallel.h"

namespace orvane {

// The longest message that fits one SHA3-256 block with its padding.
inline constexpr size_t kSha3_256OneBlockMax = 135;

// Writes the SHA3-256 of messages[i] to digests[i] for every i below count.
// count is at most form.width and each message at most kSha3_256OneBlockMax
// bytes; the caller keeps to both.
void sha3_256OneBlock(const KeccakParallelForm& form, const std::span<const uint8_t>* messages, unsigned count,
                      std::array<uint8_t, 32>* digests) noexcept;

}  // namespace orvane
