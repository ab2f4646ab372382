/*
 * Converts byte vectors to lower-case hex and back; decoding accepts empty text but throws on an
 * odd length or a non-hex character.
 */
#include "common/CryptoUtils.h"

#include <stdexcept>

#include "crypto/hex.h"

std::string toHex(const std::vector<uint8_t>& bytes) { return orvane::hex::encodeLower(bytes); }

std::vector<uint8_t> fromHex(const std::string& text) {
    if (text.empty()) return {};
    if (text.size() % 2 != 0) throw std::runtime_error("Hex input must contain complete bytes");

    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t position = 0; position < text.size(); position += 2) {
        const int high = orvane::hex::digitValue(text[position]);
        const int low = orvane::hex::digitValue(text[position + 1]);
        if (high < 0 || low < 0) {
            throw std::runtime_error("Invalid hex byte at position " + std::to_string(position));
        }
        // The first digit is the high half of the byte: "1f" gives 1 * 16 + 15 = 31.
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}
