// Classification of numeric address text: the canonical form of an IPv4 or
// IPv6 address and the kinds of address a node must never dial or hand on
// (loopback, unspecified, multicast, broadcast, link-local and its own).
// The free functions are pure; OwnAddresses holds the node's own addresses
// under its own mutex.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The canonical text of a numeric address: parsed by inet_pton and written
// back by inet_ntop, an IPv4-mapped IPv6 address as dotted IPv4. No port,
// brackets, white space, scope or host name; nullopt when it is not one.
[[nodiscard]] std::optional<std::string> canonicalAddress(std::string_view text);

// The predicates take any text; one that is not a numeric address is none of
// these. A mapped IPv4 address counts as the IPv4 address it carries.
[[nodiscard]] bool isLoopbackAddress(std::string_view text);     // 127.0.0.0/8, ::1
[[nodiscard]] bool isUnspecifiedAddress(std::string_view text);  // 0.0.0.0, ::
[[nodiscard]] bool isMulticastAddress(std::string_view text);    // 224.0.0.0/4, ff00::/8
[[nodiscard]] bool isBroadcastAddress(std::string_view text);    // 255.255.255.255
[[nodiscard]] bool isLinkLocalAddress(std::string_view text);    // fe80::/10

// The canonical addresses of the host's interfaces (getifaddrs); empty when
// they cannot be read.
[[nodiscard]] std::set<std::string> interfaceAddresses();

// The node's own addresses: those of the host's interfaces, read again when
// the copy is older than a minute, and an external address once one is set
// (the port mapping does not set it: it learns the gateway's address only to
// log it). Thread-safe.
class OwnAddresses {
public:
    // Records the external address; false (and nothing changes) when `text`
    // is not a numeric address. "" forgets it.
    bool setExternalAddress(std::string_view text);
    [[nodiscard]] std::optional<std::string> externalAddress() const;

    // Whether `text` is one of the node's own addresses.
    [[nodiscard]] bool contains(std::string_view text) const;

    // Reads the interfaces again now.
    void refresh() const;

private:
    mutable std::mutex mutex;
    mutable std::set<std::string> interfaces;                             // mutex
    mutable std::optional<std::chrono::steady_clock::time_point> readAt;  // mutex; none before the first read
    std::optional<std::string> external;                                  // mutex
};

// Why a node must not dial `text` or take it as a peer's address: "loopback",
// "unspecified", "multicast", "broadcast", "own address", "not a numeric
// address"; nullopt for an address it may dial. Link-local addresses are not
// refused here: without a scope they cannot be dialled, which the dial itself
// reports.
[[nodiscard]] std::optional<std::string> undialableReason(std::string_view text, const OwnAddresses& own);
