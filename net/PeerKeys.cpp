#include "net/PeerKeys.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";

bool isPortText(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string normalizeIp(std::string ip) {
    // The prefix is tested before the brackets: "[::ffff:192.0.2.1]" keeps its mapped form.
    if (ip.starts_with(kMappedPrefix)) ip.erase(0, kMappedPrefix.size());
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
    if (rest.starts_with(kMappedPrefix)) rest.remove_prefix(kMappedPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return normalizeIp(std::string(rest));
    if (rest.find(':', colon + 1) != std::string_view::npos) return normalizeIp(std::string(rest));  // bare IPv6
    if (isPortText(rest.substr(colon + 1))) return normalizeIp(std::string(rest.substr(0, colon)));
    return normalizeIp(std::string(rest));
}
