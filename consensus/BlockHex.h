// Strict hex helpers private to the block module (Block*.cpp only): in a
// block field only lowercase counts as hex, unlike the lenient public
// fromHex. Pure functions, no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace BlockHex {

// True iff the text has exactly `expectedLength` characters, each 0-9 or a-f. Never throws.
[[nodiscard]] bool isCanonicalLowerHex(std::string_view text, size_t expectedLength) noexcept;

// Decodes an even-length text of 0-9 and a-f only; the whole text is checked
// first. Throws std::runtime_error("Invalid canonical hexadecimal encoding").
[[nodiscard]] std::vector<uint8_t> hexToBytes(std::string_view text);

// Two lowercase digits per byte; the same text as toHex.
[[nodiscard]] std::string bytesToHex(std::span<const uint8_t> bytes);

}  // namespace BlockHex
