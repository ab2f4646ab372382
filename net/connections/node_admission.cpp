// Admission of a connection into the tables within the limits, and the
// detached connection thread that serves it and is counted for stop.
#include <sys/socket.h>
#include <unistd.h>

#include "common/NetworkGroup.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/connections/InboundPlaces.h"
#include "net/connections/PeerConnection.h"
#include "net/PeerKeys.h"

namespace {

constexpr size_t kMaxConnections = 125;
constexpr uint64_t kMaxInbound = orvane::net::kMaxInboundPlaces;
constexpr uint64_t kMaxOutbound = 45;
constexpr int kMaxPerHost = 3;

}  // namespace

// The inbound connections that hold places now, as the place rule sees them.
// Requires: caller holds connectionsMutex and verifiedMutex.
std::vector<orvane::net::InboundPlace> OrvaneNode::inboundPlacesLocked() const {
    std::vector<orvane::net::InboundPlace> places;
    for (const auto& [key, info] : connectionInfo) {
        if (!info.inbound || evictedConnections.contains(key)) continue;
        places.push_back(orvane::net::InboundPlace{key, orvane::networkGroup(keyToIp(key)), verifiedPeers.contains(key),
                                                   info.connectedSteady, info.lastDelivery});
    }
    return places;
}

// Shuts down the connection of `key` so that its thread ends and forgets
// it; its place and its host's count are free at once.
// Requires: caller holds connectionsMutex.
void OrvaneNode::evictConnectionLocked(const std::string& key) {
    const auto socket = peerSockets.find(key);
    if (socket == peerSockets.end() || evictedConnections.contains(key)) return;
    ::shutdown(socket->second, SHUT_RDWR);
    evictedConnections.insert(key);
    if (const auto count = connectionsPerIp.find(orvane::hostKey(keyToIp(key))); count != connectionsPerIp.end()) {
        if (--count->second <= 0) connectionsPerIp.erase(count);
    }
    const auto info = connectionInfo.find(key);
    uint64_t& direction = info != connectionInfo.end() && !info->second.inbound ? outboundCount : inboundCount;
    if (direction > 0) --direction;
}

bool OrvaneNode::registerConnection(const std::string& key, const std::string& ip, int socket, bool inbound) {
    if (!networkRunning.load() || reconnectInProgress.load()) return false;
    std::scoped_lock lock(connectionsMutex, verifiedMutex);
    // Checked again under the lock that stop and the forced reconnection
    // take after setting their flags: a registration that slipped past the
    // first test would otherwise survive their sweep of the table.
    if (!networkRunning.load() || reconnectInProgress.load()) return false;
    if (peerSockets.contains(key)) return false;
    // A /64 is one host: a subscriber is given all of it.
    const std::string host = orvane::hostKey(normalizeIp(ip));
    if (const auto found = connectionsPerIp.find(host); found != connectionsPerIp.end() && found->second >= kMaxPerHost) {
        return false;
    }
    std::optional<std::string> evict;
    if (inbound) {
        const orvane::net::PlaceDecision decision = orvane::net::decideInboundPlace(inboundPlacesLocked());
        if (!decision.admit) return false;
        evict = decision.evict;
    } else if (outboundCount >= kMaxOutbound) {
        return false;
    }
    const size_t held = peerSockets.size() - evictedConnections.size() - (evict ? 1 : 0);
    if (held >= kMaxConnections) return false;
    if (evict) {
        netLog("[INFO Network] Inbound place of " + *evict + " given up for a newcomer from " + host);
        evictConnectionLocked(*evict);
    }
    peerSockets[key] = socket;
    std::erase_if(peerSessionIds, [this](const auto& entry) { return !peerSockets.contains(entry.first); });
    peerSessionIds[key] = ++nextSessionId;
    connectionInfo[key] = ConnectionDisplayInfo{inbound, std::chrono::system_clock::now(), netSteadyNow(), std::nullopt};
    ++connectionsPerIp[host];
    ++(inbound ? inboundCount : outboundCount);
    return true;
}

void OrvaneNode::startPeerHandler(int socket, const std::string& key, bool inbound) {
    const auto lowerCount = [this] {
        // The decrease and the notification happen under the lock, so that
        // stop cannot see 0, return and destroy this object while a thread
        // is still about to touch it.
        std::lock_guard lock(peerThreadMutex);
        if (activePeerThreads > 0) --activePeerThreads;
        peerThreadCv.notify_all();
    };
    {
        std::lock_guard lock(peerThreadMutex);
        ++activePeerThreads;
    }
    try {
        std::thread([this, socket, key, inbound, lowerCount] {
            try {
                handleClient(socket, key, inbound);
            } catch (const std::exception& e) {
                netLog("[P2P] Unhandled peer-thread exception for " + key + ": " + e.what());
            } catch (...) {
                netLog("[P2P] Unhandled peer-thread failure for " + key);
            }
            lowerCount();  // the thread's last touch of this object
        }).detach();
    } catch (...) {
        lowerCount();
        throw;
    }
}

void OrvaneNode::forgetUnservedConnection(const std::string& key, int socket, bool inbound) {
    forgetConnection(PeerConnection(socket, key, keyToIp(key), inbound, netSteadyNow()));
    sendGates.close(socket);
}
