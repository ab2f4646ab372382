/*
 * Picks the connections for one relay pass by rotating the list, then moving those that already
 * got the transaction's mempool parents to the front.
 */
#include "net/sync/BestPeerLoop.h"

#include <algorithm>

bool isReadyForSession(const Transaction& tx, uint64_t session, const std::unordered_set<std::string>& mempoolIds,
                       const RelayedSessions& relayedSessions) {
    for (const TransactionInput& input : tx.inputs) {
        if (!mempoolIds.contains(input.previousTxId)) continue;
        const auto relayed = relayedSessions.find(input.previousTxId);
        // A parent with no record at all counts as not relayed, which holds back every session.
        if (relayed == relayedSessions.end() || !relayed->second.contains(session)) return false;
    }
    return true;
}

std::vector<RelaySession> chooseRelaySessions(std::vector<RelaySession> sessions, uint64_t rotation,
                                              const Transaction& first,
                                              const std::unordered_set<std::string>& mempoolIds,
                                              const RelayedSessions& relayedSessions, size_t limit) {
    if (sessions.empty()) return sessions;
    // The empty list has already returned, so the modulo never divides by zero. With 5 sessions,
    // rotation 8 starts at the fourth.
    std::rotate(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(rotation % sessions.size()),
                sessions.end());
    std::stable_partition(sessions.begin(), sessions.end(), [&](const RelaySession& session) {
        return isReadyForSession(first, session.second, mempoolIds, relayedSessions);
    });
    // Cut after the partition, so unready sessions stay only where ready ones leave room.
    if (sessions.size() > limit) sessions.resize(limit);
    return sessions;
}
