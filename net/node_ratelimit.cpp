// The limits of what inbound peers may make the node do: the rate of messages, by
// host and network group, and which budget their payloads are charged to.
#include "net/OrvaneNode.h"

bool OrvaneNode::allowMessageFrom(const std::string& ip, double cost) {
    const NetTime now = netSteadyNow();
    std::lock_guard lock(rateMutex);
    return rateLimits.charge(ip, cost, now);
}

orvane::net::PayloadSource OrvaneNode::payloadSourceOf(const std::string& key) const {
    std::lock_guard lock(connectionsMutex);
    const auto entry = connectionInfo.find(key);
    const bool dialled = entry != connectionInfo.end() && !entry->second.inbound;
    return dialled ? orvane::net::PayloadSource::Own : orvane::net::PayloadSource::Inbound;
}
