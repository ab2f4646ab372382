/*
 * Reaches into a node's connection tables for the tests, deriving the IP from the peer key with
 * keyToIp each time, so that admission, verification and removal work with the same address.
 */
#include "node_access.h"

#include "net/PeerConnection.h"
#include "net/PeerKeys.h"

namespace orvane::test {

bool registerTestConnection(OrvaneNode& net, const std::string& key, int socket, bool inbound) {
    return net.registerConnection(key, keyToIp(key), socket, inbound);
}

void markTestVerified(OrvaneNode& net, const std::string& key) {
    std::lock_guard lock(net.verifiedMutex);
    net.verifiedIps.insert(keyToIp(key));
    net.verifiedPeers.insert(key);
}

void unregisterTestConnection(OrvaneNode& net, const std::string& key) {
    int socket = -1;
    bool inbound = false;
    {
        // The lock is held just for these lookups and released before forgetConnection runs; an
        // unknown key ends the call here.
        std::lock_guard lock(net.connectionsMutex);
        const auto entry = net.peerSockets.find(key);
        if (entry == net.peerSockets.end()) return;
        socket = entry->second;
        inbound = net.connectionInfo.at(key).inbound;
    }
    net.forgetConnection(PeerConnection(socket, key, keyToIp(key), inbound, netSteadyNow()));
}

}  // namespace orvane::test
