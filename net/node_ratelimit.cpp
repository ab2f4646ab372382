// The per-IP rate limit of the connection threads.
#include "net/OrvaneNode.h"

bool OrvaneNode::allowMessageFrom(const std::string& ip, double cost) {
    const NetTime now = netSteadyNow();
    std::lock_guard lock(rateMutex);
    return chargeBucketTable(rateBuckets, lastRatePrune, ip, cost, now);
}
