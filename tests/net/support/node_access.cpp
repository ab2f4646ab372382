#include "node_access.h"

#include <chrono>

#include "net/PeerKeys.h"

namespace orvane::test {

bool registerTestConnection(OrvaneNode& net, const std::string& key, int socket, bool inbound) {
    std::lock_guard lock(net.connectionsMutex);
    if (net.peerSockets.contains(key)) return false;
    net.peerSockets[key] = socket;
    std::erase_if(net.peerSessionIds, [&net](const auto& entry) { return !net.peerSockets.contains(entry.first); });
    net.peerSessionIds[key] = ++net.nextSessionId;
    net.connectionInfo[key] = {inbound, std::chrono::system_clock::now(), netSteadyNow()};
    ++net.connectionsPerIp[keyToIp(key)];
    ++(inbound ? net.inboundCount : net.outboundCount);
    return true;
}

void markTestVerified(OrvaneNode& net, const std::string& key) {
    std::lock_guard lock(net.verifiedMutex);
    net.verifiedIps.insert(keyToIp(key));
    net.verifiedPeers.insert(key);
}

void unregisterTestConnection(OrvaneNode& net, const std::string& key) {
    std::scoped_lock lock(net.connectionsMutex, net.verifiedMutex);
    if (net.peerSockets.erase(key) == 0) return;
    const bool inbound = net.connectionInfo[key].inbound;
    net.connectionInfo.erase(key);
    const std::string ip = keyToIp(key);
    if (--net.connectionsPerIp[ip] <= 0) net.connectionsPerIp.erase(ip);
    --(inbound ? net.inboundCount : net.outboundCount);
    net.verifiedPeers.erase(key);
}

}  // namespace orvane::test
