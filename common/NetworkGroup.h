// How the node counts peers. An attacker rarely has one address: it has a
// handful of IPv4 hosts in one provider's range, or a whole IPv6 /64 (2^64
// addresses). Every limit that protects the node is counted by host and by
// network group as defined here, once, so that no two rules disagree on what
// "the same peer" means. Pure functions; no state.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The unit the node treats as one host: an IPv4 address as it is, an IPv6
// address by its /64 (what one subscriber or one machine is given), written
// "2001:db8:1:2::/64". An IPv4-mapped IPv6 address counts as its IPv4
// address. Text that is no numeric address is returned unchanged.
[[nodiscard]] std::string hostKey(std::string_view address);

// The network group: an IPv4 /16 ("10.1.0.0/16") or an IPv6 /32
// ("2001:db8::/32"), the range one operator usually holds. An IPv4-mapped
// IPv6 address counts as its IPv4 address. Text that is no numeric address
// is its own group.
[[nodiscard]] std::string networkGroup(std::string_view address);

}  // namespace orvane
