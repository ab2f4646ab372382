// The peer-discovery thread: until 12 peers have completed the handshake it
// adds the connected peers and (when the book holds fewer than 5 addresses)
// the reachable seeds to the network node's address book, dials at most 12
// addresses a cycle on port 9999 in the book's dial order, up to 4 at once
// with a short connect time-out, skipping those that are backed off, and
// waits 10 s or 30 s. It holds no lock of its own; what
// it keeps between cycles lives in the address book. The daemon passes its
// stop flag and objects; tests replace the clock, the sleep, the dial and
// the seed probe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/NetClock.h"

class Node;
class OrvaneNode;

struct DiscoveryHooks {
    std::function<NetTime()> now;                                  // empty: the network clock
    std::function<void(std::chrono::milliseconds)> sleep;          // empty: the network pause
    // Called on a thread of its own, up to 4 at once.
    std::function<void(const std::string& host, int port)> dial;   // empty: OrvaneNode::connectToPeer
    std::function<std::vector<std::string>()> seeds;               // empty: the seed probe
};

// Runs cycles until `running` is cleared, which ends it within about a
// second. Null objects make it wait 5 s at a time. Exceptions of one cycle
// end that cycle only.
void peerDiscoveryLoop(const std::atomic<bool>& running, Node* node, OrvaneNode* net, DiscoveryHooks hooks = {});
