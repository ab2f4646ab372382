// The built-in seed nodes and the probes that tell which of them accept
// connections. Stateless: every function runs on the calling thread, blocks
// it for its whole duration and takes no lock. Seeds come from the build
// (the ORVANE_SEEDS list); addresses the node must never dial (loopback,
// unspecified, multicast, broadcast, its own) are never probed.
#pragma once

#include <string>
#include <vector>

class OwnAddresses;

namespace SeedManager {

inline constexpr int kSeedPort = 9999;

// The five seed endpoints of the build, in their fixed order.
[[nodiscard]] std::vector<std::string> getDnsSeeds();

// The numeric IPv4 and IPv6 addresses the resolver gives for `host`, in its
// order, duplicates kept; empty when it fails.
[[nodiscard]] std::vector<std::string> resolveDnsToIps(const std::string& host);

// True when a TCP connection to `host` on `port` completes within 1 s on one
// of its addresses; false at once for a port outside 1..65535. Waits with
// poll, so any descriptor number works. Sends no byte.
[[nodiscard]] bool isNodeOnline(const std::string& host, int port);

// The seed addresses that accept a connection on port 9999, in seed order.
// Addresses the node must not dial are skipped with a line; `own` names the
// node's own addresses (the overload without it knows the interfaces only).
[[nodiscard]] std::vector<std::string> pingAndValidateSeeds(const OwnAddresses& own);
[[nodiscard]] std::vector<std::string> pingAndValidateSeeds();

}  // namespace SeedManager
