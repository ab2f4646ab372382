// What the best-peer thread keeps from one cycle to the next, and the rule
// that decides which connections may take a deferred transaction. The loop
// state belongs to that one thread (tests drive cycles with their own), so
// none of it needs a lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/Transaction.h"
#include "net/NetClock.h"

// One verified connection: its peer key and the session number that tells a
// reconnection under the same key apart from the connection before it.
using RelaySession = std::pair<std::string, uint64_t>;

// For each deferred transaction, the sessions it was relayed to in the
// current relay generation.
using RelayedSessions = std::map<std::string, std::set<uint64_t>>;

struct BestPeerLoopState {
    RelayedSessions relayedSessions;
    uint64_t lastGeneration = 0;
    uint64_t relayRotation = 0;  // grows by 4 per relay pass
    NetTime lastReprobe;         // the loop sets it when the start delay ends
};

// True when every input of `tx` that spends a transaction still in the
// mempool (`mempoolIds`) spends one recorded as relayed to `session`: a
// peer must know a parent before it can accept the child. Confirmed
// parents do not matter.
[[nodiscard]] bool isReadyForSession(const Transaction& tx, uint64_t session,
                                     const std::unordered_set<std::string>& mempoolIds,
                                     const RelayedSessions& relayedSessions);

// The session list of one relay pass: rotated left by `rotation` modulo its
// length, then the sessions ready for `first` moved ahead (stably), at most
// `limit` kept.
[[nodiscard]] std::vector<RelaySession> chooseRelaySessions(std::vector<RelaySession> sessions, uint64_t rotation,
                                                            const Transaction& first,
                                                            const std::unordered_set<std::string>& mempoolIds,
                                                            const RelayedSessions& relayedSessions, size_t limit);
