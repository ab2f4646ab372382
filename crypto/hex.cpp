/*
 * Writes bytes as lowercase hex by looking up each nibble in a digit table: 0xa7 becomes "a7", no
 * bytes an empty string.
 */
#include "crypto/hex.h"

namespace orvane::hex {

std::string encodeLower(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace orvane::hex
