// Which inbound connection gives up its place to a newcomer. Inbound places
// are few, and a handful of hosts can open connections faster than honest
// peers arrive; so a newcomer is never simply refused while the places are
// held by connections that a few network groups could have made. Pure; the
// network node gathers the records under connectionsMutex and calls this.
//
// The rule, in order:
// 1. Connections that have not completed a handshake hold at most
//    kMaxUnverifiedPlaces. When they hold that many, one of them gives way:
//    in the network group holding most of them, the oldest.
// 2. Otherwise a newcomer takes a free place when there is one.
// 3. When every place is taken, the peers that most recently delivered a
//    block extending the tip (at most kProtectedDeliverers, one per group)
//    keep their places; of the rest, the network group holding most places
//    (ties: the group whose newest connection is newest) gives up its newest
//    connection, one that has not completed a handshake before any that has.
// A newcomer thus never loses to hosts in a few groups: they can only push
// out each other, and each newcomer from another group finds them holding
// the largest group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/NetClock.h"

namespace orvane::net {

inline constexpr size_t kMaxInboundPlaces = 80;
inline constexpr size_t kMaxUnverifiedPlaces = 20;
inline constexpr size_t kProtectedDeliverers = 4;

// One inbound connection as the rule sees it.
struct InboundPlace {
    std::string key;
    std::string group;                    // orvane::networkGroup of the peer
    bool verified = false;                // completed a handshake
    NetTime connectedAt{};
    std::optional<NetTime> lastDelivery;  // last block it delivered that extended the tip; none if none
};

// What a newcomer's admission comes to.
struct PlaceDecision {
    bool admit = false;
    std::optional<std::string> evict;  // the key that gives up its place first, when one must
};

// The decision for one newcomer, given the inbound connections that hold
// places now (`places`, at most kMaxInboundPlaces of them counted). Refused
// only when every place is held and none may be taken.
[[nodiscard]] PlaceDecision decideInboundPlace(const std::vector<InboundPlace>& places);

}  // namespace orvane::net
