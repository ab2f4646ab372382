// Admission of a connection into the tables within the limits, and the
// detached connection thread that serves it and is counted for stop.
#include <sys/socket.h>
#include <unistd.h>

#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerConnection.h"
#include "net/PeerKeys.h"

namespace {

constexpr size_t kMaxConnections = 125;
constexpr uint64_t kMaxInbound = 80;
constexpr uint64_t kMaxOutbound = 45;
constexpr int kMaxPerIp = 3;

}  // namespace

bool OrvaneNode::registerConnection(const std::string& key, const std::string& ip, int socket, bool inbound) {
    if (!networkRunning.load() || reconnectInProgress.load()) return false;
    std::lock_guard lock(connectionsMutex);
    // Checked again under the lock that stop and the forced reconnection
    // take after setting their flags: a registration that slipped past the
    // first test would otherwise survive their sweep of the table.
    if (!networkRunning.load() || reconnectInProgress.load()) return false;
    if (peerSockets.size() >= kMaxConnections) return false;
    if (inbound ? inboundCount >= kMaxInbound : outboundCount >= kMaxOutbound) return false;
    if (peerSockets.contains(key)) return false;
    const std::string bareIp = normalizeIp(ip);
    if (const auto found = connectionsPerIp.find(bareIp); found != connectionsPerIp.end() && found->second >= kMaxPerIp) {
        return false;
    }
    peerSockets[key] = socket;
    std::erase_if(peerSessionIds, [this](const auto& entry) { return !peerSockets.contains(entry.first); });
    peerSessionIds[key] = ++nextSessionId;
    connectionInfo[key] = ConnectionDisplayInfo{inbound, std::chrono::system_clock::now(), netSteadyNow()};
    ++connectionsPerIp[bareIp];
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
