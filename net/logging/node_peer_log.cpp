// The log lines peers can cause, written through the node's limiter.
#include "net/OrvaneNode.h"
#include "net/logging/PeerLog.h"

void OrvaneNode::logFromPeer(orvane::net::PeerLine kind, std::string_view ip, std::string line) {
    orvane::net::logPeerLine(peerLogLimiter, kind, ip, std::move(line));
}
