// Read-only queries over the connection tables.
#include <chrono>

#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

// Answers questions about peers from the connection, verification and runtime tables, giving back
// copies so that no caller holds a reference into a table. Where an answer needs both peerSockets
// and verifiedPeers, one scoped_lock takes their two mutexes together, which cannot deadlock over
// their order. Lookups of a single peer go by its full key, except in isConnectedTo, which
// compares normalized IPs and so finds a host whatever port its key carries. A peer without a
// runtime record reads as reputation 0 and latency 0.0.
bool OrvaneNode::isConnectedTo(const std::string& address) const {
    const std::string ip = normalizeIp(address);
    std::lock_guard lock(connectionsMutex);
    for (const auto& [key, socket] : peerSockets) {
        if (keyToIp(key) == ip) return true;
    }
    return false;
}

std::vector<std::string> OrvaneNode::getConnectedPeers() const {
    std::scoped_lock lock(connectionsMutex, verifiedMutex);
    std::vector<std::string> keys;
    for (const auto& [key, socket] : peerSockets) {
        // A connection that is registered but not in verifiedPeers is left out.
        if (verifiedPeers.contains(key)) keys.push_back(key);
    }
    return keys;
}

std::vector<std::string> OrvaneNode::getVerifiedPeers() const {
    std::lock_guard lock(verifiedMutex);
    return {verifiedIps.begin(), verifiedIps.end()};
}

int OrvaneNode::getPeerReputation(const std::string& peerKey) const {
    std::shared_lock lock(peerRuntimeMutex);
    const auto found = peerRuntime.find(peerKey);
    return found == peerRuntime.end() ? 0 : found->second.reputation;
}

double OrvaneNode::getPeerLatency(const std::string& peerKey) const {
    std::shared_lock lock(peerRuntimeMutex);
    const auto found = peerRuntime.find(peerKey);
    return found == peerRuntime.end() ? 0.0 : found->second.latencyMs;
}

bool OrvaneNode::getPeerDisplayInfo(const std::string& peerKey, PeerDisplayInfo& out) const {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Filled apart from `out`, so that a false return leaves the caller's record untouched.
    PeerDisplayInfo info;
    {
        std::scoped_lock lock(connectionsMutex, verifiedMutex);
        const auto session = peerSessionIds.find(peerKey);
        // stop empties peerSockets but not peerSessionIds, so a session id alone does not prove a
        // live connection.
        if (!peerSockets.contains(peerKey) || session == peerSessionIds.end()) return false;
        info.sessionId = session->second;
        info.verified = verifiedPeers.contains(peerKey);
        if (const auto connection = connectionInfo.find(peerKey); connection != connectionInfo.end()) {
            info.hasConnectionTime = true;
            info.inbound = connection->second.inbound;
            info.connectedSince =
                duration_cast<seconds>(connection->second.connectedAt.time_since_epoch()).count();
            info.connectedSeconds = duration_cast<seconds>(netSteadyNow() - connection->second.connectedSteady).count();
        }
    }
    info.peerHeight = getPeerHeight(peerKey);
    info.localHeight = node.getChainDisplaySnapshot().height;
    {
        std::shared_lock lock(peerRuntimeMutex);
        if (const auto runtime = peerRuntime.find(peerKey); runtime != peerRuntime.end()) {
            info.latencyMs = runtime->second.latencyMs;
            info.reputation = runtime->second.reputation;
            if (runtime->second.lastPong) {
                info.secondsSinceLastPong = duration_cast<seconds>(netSteadyNow() - *runtime->second.lastPong).count();
            }
        }
    }
    // The connection may have ended, or another taken its key, while the other tables were read.
    std::lock_guard lock(connectionsMutex);
    const auto session = peerSessionIds.find(peerKey);
    // Each registration takes a new session id: if the key held session 7 above and was registered
    // again since, a higher id is found here and the mixed data is dropped.
    if (!peerSockets.contains(peerKey) || session == peerSessionIds.end() || session->second != info.sessionId) {
        return false;
    }
    out = info;
    return true;
}
