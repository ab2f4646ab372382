// Construction, the orderly stop and destruction of the network node.
//
// Socket numbers are reused by the kernel as soon as they are closed, so
// every shutdown here happens while the number is known to still belong to
// the socket meant: a listening socket is closed only after its thread has
// been joined, a peer socket is shut down while `connectionsMutex` still maps
// it (its connection thread closes it only after finding it unmapped), and a
// one-shot socket while `requestSocketsMutex` still records it.
#include <sys/socket.h>
#include <unistd.h>

#include "net/NetLog.h"
#include "net/OrvaneNode.h"

OrvaneNode::OrvaneNode(int listenPort, Node& chainState, ServiceMode mode) : node(chainState), port(listenPort) {
    node.setNetworkNode(this);
    queryOnly.store(mode == QUERY_ONLY);
    if (mode == FULL_NODE) startBestPeerBroadcastSystem();
    netLog("[DEBUG Network] OrvaneNode constructor finished.");
}

OrvaneNode::~OrvaneNode() {
    // The stop wakes the thread from its waits, so the destructor does not
    // sit out the start delay or a cycle's pause.
    stopBestPeerBroadcastSystem();
    stop();
    netLog("[DEBUG Network] OrvaneNode destructor finished.");
}

void OrvaneNode::stopListening() {
    networkRunning.store(false);
    // The shutdown wakes a blocked accept at once; the listener then sees
    // the cleared flag and ends. Only after the join may the number go.
    for (const int listening : listenSockets) {
        if (listening >= 0) ::shutdown(listening, SHUT_RDWR);
    }
    for (std::thread& listener : listenThreads) {
        if (listener.joinable()) listener.join();
    }
    for (int& listening : listenSockets) {
        if (listening >= 0) ::close(listening);
        listening = -1;
    }
    netLog("[INFO Network] Stopped listening for incoming peers.");
}

void OrvaneNode::clearVerifiedPeerState() {
    {
        std::lock_guard lock(verifiedMutex);
        verifiedPeers.clear();
        verifiedIps.clear();
    }
    {
        std::lock_guard lock(pingMutex);
        pingSentAt.clear();
    }
    {
        std::unique_lock lock(peerRuntimeMutex);
        peerRuntime.clear();
    }
}

void OrvaneNode::interruptOutboundRequests() {
    networkRunning.store(false);
    // A dial or one-shot request blocked on a silent peer would otherwise
    // hold its thread (a connection thread, or the daemon's discovery
    // thread) and so the stop for its whole time-out.
    std::lock_guard lock(requestSocketsMutex);
    for (const int socket : requestSockets) ::shutdown(socket, SHUT_RDWR);
}

void OrvaneNode::stop() {
    interruptOutboundRequests();
    stopListening();
    {
        std::lock_guard lock(connectionsMutex);
        for (const auto& [key, socket] : peerSockets) ::shutdown(socket, SHUT_RDWR);
        peerSockets.clear();
        evictedConnections.clear();
        connectionInfo.clear();
    }
    clearVerifiedPeerState();
    {
        std::unique_lock lock(peerThreadMutex);
        peerThreadCv.wait(lock, [this] { return activePeerThreads == 0; });
    }
    node.setNetworkNode(nullptr);
    netLog("[INFO Network] OrvaneNode fully stopped (listeners + peers closed).");
}
