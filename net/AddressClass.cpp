/*
 * Turns address text into four or sixteen raw bytes and classifies it from those bytes, so that
 * different spellings of one address get the same answer. The free functions go through parse, and
 * toText writes the bytes back as canonical text, also for what getifaddrs reports, so own
 * addresses can be compared as plain strings. OwnAddresses keeps the interface set with the time
 * it was read and reads it again on a query once it is stale. undialableReason puts these checks
 * in order and reports the first that applies.
 */
#include "net/AddressClass.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <variant>

namespace {

// Longer texts are refused before they are copied; the longest IPv6 text is 45 characters.
constexpr size_t kMaxAddressText = 64;
// A longer age means fewer getifaddrs calls, but an address the host has just gained goes
// unrecognised for as long.
constexpr auto kInterfaceRefresh = std::chrono::minutes(1);

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;
using Parsed = std::variant<std::monostate, V4, V6>;

bool isMappedV4(const V6& a) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(prefix), std::end(prefix), a.begin());
}

// The bytes of a numeric address; a mapped IPv4 address becomes its IPv4 bytes.
Parsed parse(std::string_view text) {
    if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) return {};
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    V4 v4{};
    if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return v4;
    V6 v6{};
    if (inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) {
        if (isMappedV4(v6)) return V4{v6[12], v6[13], v6[14], v6[15]};
        return v6;
    }
    return {};
}

// A failed parse (monostate) passes through as nullopt, so callers need no check of their own
// between the two steps.
std::optional<std::string> toText(const Parsed& parsed) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<V4>(&parsed)) {
        if (inet_ntop(AF_INET, v4->data(), buffer, sizeof buffer) == nullptr) return std::nullopt;
        return std::string(buffer);
    }
    if (const auto* v6 = std::get_if<V6>(&parsed)) {
        if (inet_ntop(AF_INET6, v6->data(), buffer, sizeof buffer) == nullptr) return std::nullopt;
        return std::string(buffer);
    }
    return std::nullopt;
}

bool allZero(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::string> canonicalAddress(std::string_view text) { return toText(parse(text)); }

bool isLoopbackAddress(std::string_view text) {
    const Parsed p = parse(text);
    if (const auto* v4 = std::get_if<V4>(&p)) return (*v4)[0] == 127;
    if (const auto* v6 = std::get_if<V6>(&p)) return allZero(v6->data(), 15) && (*v6)[15] == 1;
    return false;
}

bool isUnspecifiedAddress(std::string_view text) {
    const Parsed p = parse(text);
    if (const auto* v4 = std::get_if<V4>(&p)) return allZero(v4->data(), 4);
    if (const auto* v6 = std::get_if<V6>(&p)) return allZero(v6->data(), 16);
    return false;
}

bool isMulticastAddress(std::string_view text) {
    const Parsed p = parse(text);
    // The top four bits must be 1110: 224 to 239 mask to 0xe0, while 240 masks to 0xf0.
    if (const auto* v4 = std::get_if<V4>(&p)) return ((*v4)[0] & 0xf0) == 0xe0;
    if (const auto* v6 = std::get_if<V6>(&p)) return (*v6)[0] == 0xff;
    return false;
}

bool isBroadcastAddress(std::string_view text) {
    const Parsed p = parse(text);
    const auto* v4 = std::get_if<V4>(&p);
    return v4 != nullptr && *v4 == V4{255, 255, 255, 255};
}

bool isLinkLocalAddress(std::string_view text) {
    const Parsed p = parse(text);
    const auto* v6 = std::get_if<V6>(&p);
    // The prefix is ten bits long, so the second byte may be 0x80 to 0xbf: febf:: matches and
    // fec0:: does not. IPv4 text gives false.
    return v6 != nullptr && (*v6)[0] == 0xfe && ((*v6)[1] & 0xc0) == 0x80;
}

std::set<std::string> interfaceAddresses() {
    std::set<std::string> out;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    // Frees the list on every way out, also when an insert throws.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface that has no address.
        if (entry->ifa_addr == nullptr) continue;
        Parsed parsed;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in4{};
            std::memcpy(&in4, entry->ifa_addr, sizeof in4);
            V4 v4{};
            std::memcpy(v4.data(), &in4.sin_addr, 4);
            parsed = v4;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            V6 v6{};
            std::memcpy(v6.data(), &in6.sin6_addr, 16);
            // Mapped addresses are folded as in parse; otherwise the text stored here would differ
            // from the canonical text that contains looks up.
            parsed = isMappedV4(v6) ? Parsed{V4{v6[12], v6[13], v6[14], v6[15]}} : Parsed{v6};
        } else {
            continue;
        }
        if (auto text = toText(parsed)) out.insert(std::move(*text));
    }
    return out;
}

// The text is checked before the lock is taken, so a refused one leaves the earlier address in
// place. Empty text skips the check and stores nullopt.
bool OwnAddresses::setExternalAddress(std::string_view text) {
    std::optional<std::string> canonical;
    if (!text.empty()) {
        canonical = canonicalAddress(text);
        if (!canonical) return false;
    }
    const std::lock_guard lock(mutex);
    external = std::move(canonical);
    return true;
}

std::optional<std::string> OwnAddresses::externalAddress() const {
    const std::lock_guard lock(mutex);
    return external;
}

// The interfaces are read before the mutex is taken, so other callers do not wait for the system
// call. The set and its time then change under one lock.
void OwnAddresses::refresh() const {
    std::set<std::string> fresh = interfaceAddresses();
    const std::lock_guard lock(mutex);
    interfaces = std::move(fresh);
    readAt = std::chrono::steady_clock::now();
}

// The first lock must end before refresh, which takes the same non-recursive mutex. Two threads
// may both find the copy stale and both read the interfaces; the later result stands.
bool OwnAddresses::contains(std::string_view text) const {
    const std::optional<std::string> canonical = canonicalAddress(text);
    if (!canonical) return false;
    bool stale = false;
    {
        const std::lock_guard lock(mutex);
        if (external == canonical) return true;
        stale = !readAt || std::chrono::steady_clock::now() - *readAt > kInterfaceRefresh;
    }
    if (stale) refresh();
    const std::lock_guard lock(mutex);
    return interfaces.count(*canonical) != 0;
}

std::optional<std::string> undialableReason(std::string_view text, const OwnAddresses& own) {
    if (!canonicalAddress(text)) return std::string("not a numeric address");
    if (isLoopbackAddress(text)) return std::string("loopback");
    if (isUnspecifiedAddress(text)) return std::string("unspecified");
    if (isMulticastAddress(text)) return std::string("multicast");
    if (isBroadcastAddress(text)) return std::string("broadcast");
    if (own.contains(text)) return std::string("own address");
    return std::nullopt;
}
