/*
 * Splits, checks and builds the semicolon-separated handshake text. Reading takes two steps:
 * splitHandshakeFields cuts the text without judging it, then parseHandshakeFields checks count,
 * version and each field's form. buildHandshakeText joins the same four fields but checks none of
 * them.
 */
#include "net/wire/HandshakeText.h"

#include <algorithm>
#include <limits>

namespace orvane::net {

namespace {

constexpr size_t kAddressLength = 40;
constexpr size_t kConsensusHashLength = 64;

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A signed decimal after optional white space and sign, using the whole
// text; nullopt for anything else, a value past 64 bits included.
std::optional<int64_t> parseWholeDecimal(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && isSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Refuses an empty field, or one with only white space and a sign.
    if (at == text.size()) return std::nullopt;
    // Accumulated as a negative number so that the most negative value fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, a next digit 8 just reaches the minimum and passes, while 9 is
        // refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart in 64 bits, so it is accepted only with a minus
    // sign.
    if (value == kMin) return std::nullopt;
    return -value;
}

}  // namespace

std::vector<std::string> splitHandshakeFields(std::string_view text) {
    std::vector<std::string> fields;
    size_t start = 0;
    // "1;;5;" yields "1", an empty field and "5": after the last separator start equals the size
    // and the loop ends.
    while (start < text.size()) {
        const size_t separator = text.find(';', start);
        if (separator == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            break;
        }
        fields.emplace_back(text.substr(start, separator - start));
        start = separator + 1;
    }
    return fields;
}

std::optional<HandshakeFields> parseHandshakeFields(const std::vector<std::string>& fields) {
    // An empty address still counts as a field, and one separator after the hash adds none, so
    // both texts keep four fields.
    if (fields.size() != 4 || fields[0] != kHandshakeVersion) return std::nullopt;
    const std::string& address = fields[1];
    if (!address.empty() && (address.size() != kAddressLength || !isLowerHex(address))) return std::nullopt;
    const std::optional<int64_t> height = parseWholeDecimal(fields[2]);
    // The range is checked in 64 bits, before the cast below narrows the height to 32.
    if (!height || *height < -1 || *height > std::numeric_limits<int32_t>::max()) return std::nullopt;
    const std::string& hash = fields[3];
    if (hash.size() != kConsensusHashLength || !isLowerHex(hash)) return std::nullopt;
    return HandshakeFields{address, static_cast<int32_t>(*height), hash};
}

std::string buildHandshakeText(const std::string& miningAddress, int64_t height, const std::string& consensusHash) {
    return std::string(kHandshakeVersion) + ";" + miningAddress + ";" + std::to_string(height) + ";" + consensusHash;
}

}  // namespace orvane::net
