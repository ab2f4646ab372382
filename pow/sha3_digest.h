// The two SHA3-256 entry points that the block, transaction, Merkle,
// consensus and UTXO-root hashes go through. Pure and reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace PoWOrV {

using Hash32 = std::array<uint8_t, 32>;

// SHA3-256 of all bytes of the input (the empty input gives the empty-message digest).
[[nodiscard]] Hash32 finalHashSHA3(const std::vector<uint8_t>& data);
[[nodiscard]] Hash32 finalHashSHA3(std::span<const uint8_t> data) noexcept;

// 64 lowercase hex characters, byte 0 first.
[[nodiscard]] std::string hashToHex(const Hash32& hash);

// hashToHex of the SHA3-256 of the text's bytes (no terminating NUL).
[[nodiscard]] std::string sha3Hex(std::string_view text);

}  // namespace PoWOrV
