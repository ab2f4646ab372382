#include "net/PeerKeys.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";

// Four decimal parts of 0 to 255 without leading zeros, as inet_ntop writes an IPv4 address.
bool isDottedQuad(std::string_view text) {
    int parts = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + (text[digits] - '0');
            if (++digits > 3) return false;
        }
        if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return false;
        text.remove_prefix(digits);
        if (++parts == 4) return text.empty();
        if (text.empty() || text.front() != '.') return false;
        text.remove_prefix(1);
    }
}

// Whether `text` opens with an IPv4-mapped IPv6 address ("::ffff:" and a
// dotted quad, then the end or a port). inet_ntop writes other addresses
// with the same first characters ("::ffff:0:a00:1"), which keep them.
bool opensWithMappedIpv4(std::string_view text) {
    if (!text.starts_with(kMappedPrefix)) return false;
    text.remove_prefix(kMappedPrefix.size());
    return isDottedQuad(text.substr(0, text.find(':')));
}

bool isPortText(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string normalizeIp(std::string ip) {
    // The prefix is tested before the brackets: "[::ffff:192.0.2.1]" keeps its mapped form.
    if (opensWithMappedIpv4(ip)) ip.erase(0, kMappedPrefix.size());
    if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    return ip;
}

std::string makePeerKey(const std::string& ip, int port) {
    const std::string normal = normalizeIp(ip);
    if (normal.find(':') != std::string::npos) return "[" + normal + "]:" + std::to_string(port);
    return normal + ":" + std::to_string(port);
}

std::string keyToIp(const std::string& key) {
    if (key.empty()) return {};
    if (key.front() == '[') {
        const size_t close = key.find(']');
        if (close != std::string::npos) return normalizeIp(key.substr(1, close - 1));
    }
    std::string_view rest = key;
    if (opensWithMappedIpv4(rest)) rest.remove_prefix(kMappedPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return normalizeIp(std::string(rest));
    if (rest.find(':', colon + 1) != std::string_view::npos) return normalizeIp(std::string(rest));  // bare IPv6
    if (isPortText(rest.substr(colon + 1))) return normalizeIp(std::string(rest.substr(0, colon)));
    return normalizeIp(std::string(rest));
}
