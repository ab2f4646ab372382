/*
 * Checks, decodes and encodes lowercase hex; decoding tests the whole text before it converts a
 * digit, so a caller gets either the full byte vector or an exception.
 */
#include "consensus/BlockHex.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/hex.h"

namespace BlockHex {

bool isCanonicalLowerHex(std::string_view text, size_t expectedLength) noexcept {
    return text.size() == expectedLength && std::all_of(text.begin(), text.end(), orvane::hex::isLowerDigit);
}

std::vector<uint8_t> hexToBytes(std::string_view text) {
    if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), orvane::hex::isLowerDigit)) {
        throw std::runtime_error("Invalid canonical hexadecimal encoding");
    }
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The high digit comes first: "1f" gives 1 * 16 + 15 = 31. Empty text passes the check and
        // yields an empty vector.
        bytes[i] = static_cast<uint8_t>(orvane::hex::digitValue(text[2 * i]) * 16 + orvane::hex::digitValue(text[2 * i + 1]));
    }
    return bytes;
}

std::string bytesToHex(std::span<const uint8_t> bytes) { return orvane::hex::encodeLower(bytes); }

}  // namespace BlockHex
