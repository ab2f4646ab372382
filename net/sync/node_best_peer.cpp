// The best-peer thread: every 5 s one pass over the deferred-relay queue, a
// height re-probe every 300 s and, every 30 s, the tip announced when no
// known peer is higher. Its waits end at once when the node stops it.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

#include "net/sync/BestPeerLoop.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/io/FrameOffer.h"
#include "net/wire/FrameHead.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartDelay = 10s;
constexpr auto kCycleSleep = 5s;
constexpr auto kReprobeInterval = 300s;
constexpr auto kBestPeerCheckInterval = 30s;
constexpr size_t kRelaySessions = 4;
constexpr uint64_t kRotationStep = 4;

// Every verified connection with a session number, in key order.
std::vector<RelaySession> verifiedSessions(OrvaneNode& net) {
    std::scoped_lock lock(net.connectionsMutex, net.verifiedMutex);
    std::vector<RelaySession> sessions;
    for (const auto& [key, socket] : net.peerSockets) {
        if (socket == -1 || !net.verifiedPeers.contains(key)) continue;
        const auto session = net.peerSessionIds.find(key);
        if (session != net.peerSessionIds.end()) sessions.emplace_back(key, session->second);
    }
    return sessions;
}

// Releases the in-flight mark of every batch transaction; for one already
// finished this changes nothing.
void releaseBatch(Node& node, const DeferredRelayBatch& batch) {
    for (const Transaction& tx : batch.transactions) {
        try {
            node.finishDeferredRelay(tx.id, batch.generation, false);
        } catch (const std::exception&) {
        }
    }
}

// One pass over the batch: each transaction to the chosen sessions that
// already have its unconfirmed parents.
void relayDeferredBatch(OrvaneNode& net, BestPeerLoopState& state, const DeferredRelayBatch& batch,
                        const std::vector<RelaySession>& sessions) {
    Node& node = net.node;
    std::set<uint64_t> live;
    for (const RelaySession& session : sessions) live.insert(session.second);
    for (auto entry = state.relayedSessions.begin(); entry != state.relayedSessions.end();) {
        if (!batch.txids.contains(entry->first)) {
            entry = state.relayedSessions.erase(entry);
            continue;
        }
        std::erase_if(entry->second, [&live](uint64_t session) { return !live.contains(session); });
        ++entry;
    }

    const std::vector<RelaySession> chosen = chooseRelaySessions(
        sessions, state.relayRotation, batch.transactions.front(), batch.txids, state.relayedSessions, kRelaySessions);
    state.relayRotation += kRotationStep;

    for (const Transaction& tx : batch.transactions) {
        if (!net.bestPeerRunning.load()) break;
        if (!node.isDeferredRelayCurrent(tx.id, batch.generation)) continue;
        const std::string payload = OrvaneNode::transactionPayload(tx);
        size_t attempted = 0;
        size_t sent = 0;
        for (const auto& [key, session] : chosen) {
            if (!net.bestPeerRunning.load() || !node.isDeferredRelayCurrent(tx.id, batch.generation)) break;
            if (!isReadyForSession(tx, session, batch.txids, state.relayedSessions)) continue;
            ++attempted;
            if (net.sendDeferredRelayToSession(key, session, payload)) {
                state.relayedSessions[tx.id].insert(session);
                ++sent;
            }
        }
        if (attempted == 0) node.queueDeferredRelayParents(tx.id, batch.generation);
        node.finishDeferredRelay(tx.id, batch.generation, sent > 0);
        if (sent > 0) {
            netLog("[RECOVERY RELAY] Reannounced pending transaction " + tx.id.substr(0, 8) + " to " +
                   std::to_string(sent) + " peer(s).");
        }
    }
    releaseBatch(node, batch);
}

}  // namespace

void OrvaneNode::startBestPeerBroadcastSystem() {
    if (bestPeerRunning.exchange(true)) return;
    bestPeerThread = std::thread([this] { bestPeerBroadcastLoop(); });
    netLog("[BEST PEER] Started continuous broadcast system for fork prevention");
}

void OrvaneNode::stopBestPeerBroadcastSystem() {
    bool wasRunning = false;
    {
        // Under the wake mutex, so that the thread cannot test the flag and
        // then miss the notification before it waits.
        std::lock_guard lock(bestPeerWakeMutex);
        wasRunning = bestPeerRunning.exchange(false);
    }
    // A thread whose flag was cleared elsewhere still has to be woken and
    // joined before the object can go.
    if (!wasRunning && !bestPeerThread.joinable()) return;
    bestPeerWake.notify_all();
    if (bestPeerThread.joinable()) bestPeerThread.join();
    if (wasRunning) netLog("[BEST PEER] Stopped continuous broadcast system");
}

void OrvaneNode::bestPeerBroadcastLoop() {
    const auto stopped = [this] { return !bestPeerRunning.load(); };
    netLog("[BEST PEER] Broadcast loop started");
    netLog("[BEST PEER] Waiting 10s for peer connections...");
    {
        std::unique_lock lock(bestPeerWakeMutex);
        bestPeerWake.wait_for(lock, kStartDelay, stopped);
    }
    netLog("[BEST PEER] Initial delay complete, starting broadcast loop");
    BestPeerLoopState state;
    state.lastReprobe = netSteadyNow();
    while (true) {
        if (stopped()) {
            netLog("[BEST PEER] Broadcast loop stopped");
            return;
        }
        runBestPeerCycle(state, netSteadyNow());
        std::unique_lock lock(bestPeerWakeMutex);
        bestPeerWake.wait_for(lock, kCycleSleep, stopped);
    }
}

void OrvaneNode::runBestPeerCycle(BestPeerLoopState& state, NetTime now) {
    DeferredRelayBatch batch;
    try {
        const std::vector<RelaySession> sessions = verifiedSessions(*this);
        if (!sessions.empty()) {
            batch = node.takeDeferredRelayBatch();
            if (batch.generation != state.lastGeneration) {
                state.relayedSessions.clear();
                state.lastGeneration = batch.generation;
            }
            if (!batch.transactions.empty()) relayDeferredBatch(*this, state, batch, sessions);
        }
    } catch (const std::exception& e) {
        releaseBatch(node, batch);
        netLog(std::string("[ERROR BEST PEER] Exception in broadcast loop: ") + e.what());
        return;
    }

    try {
        if (now - state.lastReprobe >= kReprobeInterval) {
            const std::vector<std::string> peers = getConnectedPeers();
            if (peers.empty()) {
                netLog("[SYNC KEEPALIVE] No peers connected! Waiting for reconnection...");
            } else {
                netLog("[SYNC KEEPALIVE] Forcing height re-probe on " + std::to_string(peers.size()) + " peers...");
                const NetTime finishBy = netSteadyNow() + kBroadcastFinishTime;
                for (const std::string& key : peers) {
                    (void)offerFrame(key, MessageType::GET_LATEST_BLOCK_INFO, "", finishBy);
                }
            }
            state.lastReprobe = now;
        }
        if (!lastBestPeerCheck || now - *lastBestPeerCheck >= kBestPeerCheckInterval) {
            if (amITheBestPeer()) broadcastLatestBlockToPeers();
            lastBestPeerCheck = now;
        }
    } catch (const std::exception& e) {
        netLog(std::string("[ERROR BEST PEER] Exception in broadcast loop: ") + e.what());
    }
}

bool OrvaneNode::sendDeferredRelayToSession(const std::string& key, uint64_t session, const std::string& payload) {
    if (node.isBanned(keyToIp(key))) return false;
    int socket = -1;
    const auto sameSession = [&] {
        const auto entry = peerSockets.find(key);
        const auto id = peerSessionIds.find(key);
        return entry != peerSockets.end() && entry->second != -1 && (socket == -1 || entry->second == socket) &&
               id != peerSessionIds.end() && id->second == session;
    };
    {
        std::lock_guard lock(connectionsMutex);
        if (!sameSession()) return false;
        socket = peerSockets.at(key);
    }
    // A connection busy with a long frame (after a short wait), or one that
    // has not read what it was sent, is passed by for this cycle and not
    // dropped; the pass goes on to the other sessions and the transaction
    // stays queued.
    const SendGates::Pass pass = sendGates.enterWithin(socket, kBusyPeerWait);
    if (!pass) return false;
    {
        // The connection may have been replaced while the gate was awaited.
        std::lock_guard lock(connectionsMutex);
        if (!sameSession()) return false;
    }
    if (payload.size() > std::numeric_limits<uint32_t>::max()) return false;
    const orvane::net::FrameHeadBytes head =
        orvane::net::encodeFrameHead(MessageType::TRANSACTION, static_cast<uint32_t>(payload.size()));
    const orvane::net::FrameOffer offered =
        orvane::net::offerFrameNow(socket, std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
                                   payload, netSteadyNow() + kBroadcastFinishTime);
    // A frame taken in part and not finished has broken the stream.
    if (offered == orvane::net::FrameOffer::Failed) ::shutdown(socket, SHUT_RDWR);
    return offered == orvane::net::FrameOffer::Sent;
}
