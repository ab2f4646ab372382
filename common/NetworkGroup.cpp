/*
 * Turns address text into the keys by which peers are grouped. Both public functions parse the
 * text to bytes, fold mapped IPv6 into IPv4, and print it back, so different spellings of one
 * address give one key.
 */
#include "common/NetworkGroup.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

namespace orvane {
namespace {

// The address as IPv4 (4 bytes, mapped addresses unwrapped) or IPv6 (16 bytes).
struct ParsedAddress {
    bool isV4 = false;
    std::array<uint8_t, 16> bytes{};
};

bool parse(std::string_view text, ParsedAddress& out) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so at most 45 characters pass. The copy below
    // supplies the NUL that inet_pton needs and a string_view may lack.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    const std::string zeroTerminated(text);
    if (inet_pton(AF_INET, zeroTerminated.c_str(), out.bytes.data()) == 1) {
        out.isV4 = true;
        return true;
    }
    if (inet_pton(AF_INET6, zeroTerminated.c_str(), out.bytes.data()) != 1) return false;
    static constexpr std::array<uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.bytes.data(), mappedPrefix.data(), mappedPrefix.size()) == 0) {
        std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
        std::memset(out.bytes.data() + 4, 0, 12);
        out.isV4 = true;
    }
    return true;
}

// The address with all but its first `prefixBits` bits cleared, as "text/bits".
std::string prefixText(ParsedAddress address, unsigned prefixBits) {
    const size_t length = address.isV4 ? 4 : 16;
    for (size_t bit = prefixBits; bit < length * 8; ++bit) {
        address.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    inet_ntop(address.isV4 ? AF_INET : AF_INET6, address.bytes.data(), text.data(), text.size());
    return std::string(text.data()) + "/" + std::to_string(prefixBits);
}

}  // namespace

std::string hostKey(std::string_view address) {
    ParsedAddress parsed;
    if (!parse(address, parsed)) return std::string(address);
    if (!parsed.isV4) return prefixText(parsed, 64);
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, parsed.bytes.data(), text.data(), text.size());
    return text.data();
}

std::string networkGroup(std::string_view address) {
    ParsedAddress parsed;
    if (!parse(address, parsed)) return std::string(address);
    return prefixText(parsed, parsed.isV4 ? 16 : 32);
}

}  // namespace orvane
