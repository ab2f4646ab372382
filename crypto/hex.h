// The node's one hex alphabet: lowercase encoding and single-digit decoding.
// The public helpers with their error texts (common/CryptoUtils.h) and the
// block module's strict helpers are built on these two.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvane::hex {

// Two lowercase digits per byte, high nibble first.
[[nodiscard]] std::string encodeLower(std::span<const uint8_t> bytes);

// The value 0..15 of a hex digit (either case), or -1 for any other character.
[[nodiscard]] constexpr int digitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for 0-9 and a-f only.
[[nodiscard]] constexpr bool isLowerDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace orvane::hex
