// Outbound connections: the dialler, the forced reconnection of every peer
// and the record of one-shot request sockets that stop shuts down.
//
// The listener binds every local address, so a dial to a loopback, an
// unspecified or an own address (all of which peer lists and the address
// book can hand back) reaches this node itself; such hosts are never dialled.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstring>

#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/io/PeerSocket.h"

namespace {

constexpr int kReconnectPort = 9999;

// The skip line for a host this node must not dial; nullopt for one it may.
// Host names other than the loopback name are left to the address
// conversion, which refuses every non-numeric host.
std::optional<std::string> skipLine(const std::string& host, const OwnAddresses& own) {
    if (host == "localhost" || isLoopbackAddress(host)) {
        return "[SKIP] Avoiding self-connection to localhost (" + host + ")";
    }
    if (isUnspecifiedAddress(host)) return "[SKIP] Avoiding self-connection to unspecified address (" + host + ")";
    if (isMulticastAddress(host)) return "[SKIP] Not dialling multicast address (" + host + ")";
    if (isBroadcastAddress(host)) return "[SKIP] Not dialling broadcast address (" + host + ")";
    if (own.contains(host)) return "[SKIP] Avoiding self-connection to own address (" + host + ")";
    return std::nullopt;
}

}  // namespace

int OrvaneNode::openRequestSocket(int family) {
    std::lock_guard lock(requestSocketsMutex);
    // stop clears the flag before it takes this lock, so no socket opened
    // here can escape its sweep.
    if (!networkRunning.load()) {
        errno = ECANCELED;
        return -1;
    }
    const int socket = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (socket >= 0) requestSockets.insert(socket);
    return socket;
}

void OrvaneNode::closeRequestSocket(int socket) {
    if (socket < 0) return;
    // Closed under the lock, so that stop never shuts down a number that
    // has already been handed to another socket.
    std::lock_guard lock(requestSocketsMutex);
    requestSockets.erase(socket);
    ::close(socket);
}

void OrvaneNode::connectToPeer(const std::string& host, int peerPort, std::chrono::seconds connectTimeout) {
    if (!networkRunning.load()) return;
    const std::string key = makePeerKey(host, peerPort);
    if (const auto line = skipLine(host, ownAddresses)) {
        netLog(*line);
        return;
    }
    {
        std::lock_guard lock(connectionsMutex);
        if (peerSockets.contains(key)) {
            netLog("[INFO OrvaneNode] Already connected to peer: " + key);
            return;
        }
        if (node.isBanned(host)) {
            netLog("[WARN OrvaneNode] Peer is banned: " + host);
            return;
        }
    }
    const bool ipv6 = host.find(':') != std::string::npos;
    // Recorded like a one-shot socket until it is registered, so that a stop
    // cuts a connect or HELLO that hangs on a silent peer short.
    const int socket = openRequestSocket(ipv6 ? AF_INET6 : AF_INET);
    if (socket < 0) {
        if (errno != ECANCELED) {
            netLog("[ERROR OrvaneNode] Failed to create socket for " + key + ": " + std::strerror(errno));
        }
        return;
    }
    enableTcpNoDelay(socket);
    enableTcpKeepAlive(socket);
    const std::optional<PeerSocketAddress> address = peerSocketAddress(host, ipv6, peerPort);
    if (!address) {
        netLog(std::string("[ERROR OrvaneNode] Invalid ") + (ipv6 ? "IPv6" : "IPv4") + " address: " + host);
        closeRequestSocket(socket);
        return;
    }
    // A blocking connect ends at the socket's send time-out.
    setSendTimeout(socket, static_cast<int>(connectTimeout.count()));
    if (::connect(socket, address->get(), address->length) != 0) {
        netLog("[ERROR OrvaneNode] Failed to connect to peer: " + key + ": " +
               std::strerror(connectFailureReason(errno)));
        closeRequestSocket(socket);
        return;
    }
    enableTcpKeepAlive(socket);  // the send time-out of every peer socket again
    netLog("[INFO OrvaneNode] Connected to peer: " + key);
    if (!sendBinaryMessage(socket, MessageType::HELLO, myHandshakePayload())) {
        netLog("[ERROR OrvaneNode] Failed to send HELLO to peer: " + key);
        closeRequestSocket(socket);
        return;
    }
    {
        // From here the connection tables name the socket; registration
        // refuses once stop has begun, so the hand-over leaves no gap.
        std::lock_guard lock(requestSocketsMutex);
        requestSockets.erase(socket);
    }
    if (!networkRunning.load() || !registerConnection(key, host, socket, false)) {
        netLog("[SECURITY] Outbound connection limit or duplicate reached for " + host);
        ::close(socket);
        return;
    }
    try {
        startPeerHandler(socket, key, false);
    } catch (...) {
        forgetUnservedConnection(key, socket, false);
        throw;
    }
}

void OrvaneNode::forceReconnectSyncPeers() {
    if (!networkRunning.load()) return;
    bool expected = false;
    if (!reconnectInProgress.compare_exchange_strong(expected, true)) return;
    netLog("[SYNC RECOVERY] Force reconnecting all peers to reset dead sockets...");
    std::vector<std::string> formerIps;
    {
        std::lock_guard lock(connectionsMutex);
        for (const auto& [key, socket] : peerSockets) {
            formerIps.push_back(keyToIp(key));
            ::shutdown(socket, SHUT_RDWR);
        }
        peerSockets.clear();
        evictedConnections.clear();
        connectionsPerIp.clear();
        connectionInfo.clear();
        inboundCount = 0;
        outboundCount = 0;
    }
    clearVerifiedPeerState();
    {
        std::lock_guard lock(syncMutex);
        syncStates.clear();
    }
    {
        std::lock_guard lock(heightsMutex);
        peerHeights.clear();
    }
    netLog("[SYNC RECOVERY] Closed " + std::to_string(formerIps.size()) + " connections. Reconnecting in 1 second...");
    netPause(std::chrono::seconds(1));
    reconnectInProgress.store(false);
    for (const std::string& ip : formerIps) {
        // Inbound peers' addresses come back too; one that is this node
        // itself (its own interface, a loopback test peer) is left alone.
        if (skipLine(ip, ownAddresses)) continue;
        netLog("[SYNC RECOVERY] Reconnecting to " + ip + ":" + std::to_string(kReconnectPort));
        connectToPeer(ip, kReconnectPort);
    }
    netLog("[SYNC RECOVERY] Reconnection initiated. Sync should resume shortly.");
}
