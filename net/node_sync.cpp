// Block download bookkeeping: batch requests to one peer, the per-peer
// download record, rejected branches and the sync standing.
#include <algorithm>
#include <chrono>
#include <random>

#include "common/ByteIO.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A repeated request for the same start within this window is not sent again.
constexpr nanoseconds kDuplicateRequestWindow{1'999'999'999};
// A batch request older than this no longer counts as pending.
constexpr nanoseconds kFreshRequestAge{59'999'999'999};

// Truncates toward zero: an age of 1.9 s is logged as 1.
std::string wholeSeconds(nanoseconds age) { return std::to_string(duration_cast<seconds>(age).count()); }

// One generator per thread, seeded on its first use there, so shuffling needs no lock.
std::mt19937& threadRandom() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

// True means the request was sent, or that the same one was recorded for this peer within the
// duplicate window; false means query-only mode, no usable connection or a failed send.
bool OrvaneNode::requestBlocksFromIndex(const std::string& peerKey, int32_t start) {
    if (queryOnly.load()) return false;
    std::string chosen;
    {
        std::lock_guard lock(connectionsMutex);
        if (const auto exact = peerSockets.find(peerKey); exact != peerSockets.end() && exact->second != -1) {
            chosen = peerKey;
        } else {
            // Without a live entry under the exact key, the first connection from the same IP
            // stands in, since the port in a key may differ between connections of one host.
            const std::string ip = keyToIp(peerKey);
            for (const auto& [key, socket] : peerSockets) {
                if (socket != -1 && keyToIp(key) == ip) {
                    chosen = key;
                    netLog("[DEBUG requestBlocksFromIndex] Found connection: " + peerKey + " -> " + chosen);
                    break;
                }
            }
        }
    }
    if (chosen.empty()) return false;

    {
        std::lock_guard lock(syncMutex);
        // The record belongs to the key actually used, which may differ from peerKey after the IP
        // match; it is created here on first use.
        SyncState& state = syncStates[chosen];
        const NetTime now = netSteadyNow();
        // All four conditions must hold: a repeat of start 500 after 1.5 s is skipped, but after
        // exactly 2 s it goes out, and start 600 goes out at once and replaces the record.
        if (state.requestInFlight && state.requestedStart == start && state.lastRequest &&
            now - *state.lastRequest <= kDuplicateRequestWindow) {
            netLog("[SMART SYNC] Skipping duplicate request for block " + std::to_string(start) + " from " + chosen +
                   " (last requested " + wholeSeconds(now - *state.lastRequest) + "s ago)");
            return true;
        }
        state.requestInFlight = true;
        state.lastRequest = now;
        state.requestedStart = start;
    }

    // batchSizeFor takes syncMutex itself, so it is called only after the block above has released
    // it.
    const int32_t count = batchSizeFor(chosen);
    orvane::ByteWriter payload(8);
    // Two big-endian 32-bit numbers: start 300 and count 50 become 00 00 01 2C 00 00 00 32.
    payload.writeBE<int32_t>(start);
    payload.writeBE<int32_t>(count);
    const std::vector<uint8_t>& bytes = payload.bytes();
    netLog("[SYNC CONTINUOUS] Requesting " + std::to_string(count) + " blocks from " + std::to_string(start) +
           " via " + chosen);
    if (sendBinaryMessage(chosen, MessageType::GET_BLOCKS_FROM_INDEX, std::string(bytes.begin(), bytes.end()))) {
        netLog("[DEBUG requestBlocksFromIndex] GET_BLOCKS_FROM_INDEX -> " + chosen + " (start=" +
               std::to_string(start) + ")");
        return true;
    }
    netLog("[ERROR requestBlocksFromIndex] Sending failed to '" + peerKey + "' (mapKey='" + chosen +
           "'). Connection likely lost.");
    return false;
}

void OrvaneNode::rejectPeerBranch(const std::string& peerKey, int32_t height) {
    {
        std::lock_guard lock(syncMutex);
        SyncState& state = syncStates[peerKey];
        state.rejectedHeight = height;
        state.branchRejected = true;
        // With the flag down, anySyncInFlight stops counting this peer, and a new request to it is
        // not taken for a duplicate.
        state.requestInFlight = false;
    }
    removePeerHeight(peerKey);
}

// Looks up without creating a record; a peer that has none counts as not rejected.
bool OrvaneNode::isPeerBranchRejected(const std::string& peerKey) const {
    std::lock_guard lock(syncMutex);
    const auto found = syncStates.find(peerKey);
    return found != syncStates.end() && found->second.branchRejected;
}

int32_t OrvaneNode::batchSizeFor(const std::string& peerKey) const {
    {
        std::lock_guard lock(syncMutex);
        const auto found = syncStates.find(peerKey);
        // Only a positive size recorded for the peer overrides the node-wide adaptive size.
        if (found != syncStates.end() && found->second.batchSize > 0) return found->second.batchSize;
    }
    return adaptiveBatchSize.load();
}

// Not a pure query: it clears the flag of expired requests it passes. It returns at the first
// fresh one, so records after that one wait for a later call.
bool OrvaneNode::anySyncInFlight() {
    const NetTime now = netSteadyNow();
    std::lock_guard lock(syncMutex);
    for (auto& [key, state] : syncStates) {
        if (!state.requestInFlight) continue;
        // Every request is stamped when it is sent; a flag without a time cannot stand for one.
        if (!state.lastRequest) {
            state.requestInFlight = false;
            continue;
        }
        // `now` is read before the lock is taken, so a request stamped in between gives a negative
        // age and rightly counts as fresh.
        const nanoseconds age = now - *state.lastRequest;
        if (age <= kFreshRequestAge) {
            netLog("[SYNC BARRIER] Active fresh request from " + key + " (age: " + wholeSeconds(age) + " seconds)");
            return true;
        }
        netLog("[SYNC AUTO-RECOVERY] Expired request from " + key + " (age: " + wholeSeconds(age) +
               " seconds) - RESETTING FLAG to allow new requests");
        state.requestInFlight = false;
    }
    netLog("[SYNC BARRIER] No active fresh sync requests - allowing mining");
    return false;
}

// Despite the name, the result depends on the local chain alone: true exactly when it holds at
// least one block. Peer heights and running downloads only lead to log lines and a probe.
bool OrvaneNode::isInSyncWithNetwork() {
    const int64_t best = bestNetworkHeight.load();
    // Widened to signed before the subtraction, so that an empty chain gives -1 instead of
    // wrapping around.
    const int64_t tip = static_cast<int64_t>(node.getChainSize()) - 1;
    // The call also resets expired requests, so dropping it along with its log line would change
    // the download state.
    if (anySyncInFlight()) {
        netLog("[SYNC STATUS] Historical/fork data is downloading in the background; local mining remains available.");
    }
    bool noPeers = false;
    {
        std::lock_guard lock(connectionsMutex);
        noPeers = peerSockets.empty();
    }
    if (noPeers) {
        netLog("[SYNC STATUS] No peers connected; the local validated tip remains usable.");
        return tip >= 0;
    }
    if (best < 0) {
        netLog("[SYNC STATUS] Have peers but their height is unknown; probing without blocking the accepted local tip.");
        probeLatestHeights();
    }
    if (tip < 0) {
        netLog("[SYNC BARRIER] Local chain empty - BLOCKING MINING");
        return false;
    }
    if (best - tip > 0) {
        netLog("[SYNC STATUS] Peers advertise " + std::to_string(best - tip) +
               " more block(s). Downloading the candidate while mining continues on the accepted local tip.");
    }
    netLog("[SYNC STATUS] Local validated chain is available at height " + std::to_string(tip) + "; mining allowed.");
    return true;
}

// Asks one peer at most, despite the name, and returns 1 when requestBlocksFromIndex accepts the
// request, otherwise 0.
size_t OrvaneNode::requestParallelSync(int32_t start) {
    const std::vector<std::string> peers = getConnectedPeers();
    if (peers.empty()) {
        netLog("[PARALLEL SYNC] No connected peers available");
        return 0;
    }
    std::vector<std::string> candidates;
    std::vector<std::string> unknownHeight;
    for (const std::string& peer : peers) {
        const int32_t height = getPeerHeight(peer);
        if (height < 0) {
            unknownHeight.push_back(peer);
            continue;
        }
        bool evaluated = false;
        {
            std::lock_guard lock(syncMutex);
            if (const auto found = syncStates.find(peer); found != syncStates.end()) {
                const SyncState& state = found->second;
                // The branch was already downloaded past its tip: with height 500, branchTip 500,
                // commonAncestor 480 and nextDownloadIndex 501 the peer is passed over. Once it
                // reports 501, branchTip no longer matches and it is eligible again.
                evaluated = state.branchTip == height && state.commonAncestor >= 0 && state.nextDownloadIndex > height;
            }
        }
        // A peer at height 99 has nothing to give for start 100; one at height 100 does.
        if (evaluated || height < start) continue;
        candidates.push_back(peer);
    }
    // Peers of unknown height are asked only when no peer of known height qualifies.
    std::vector<std::string>& chosenList = candidates.empty() ? unknownHeight : candidates;
    if (chosenList.empty()) {
        netLog("[SYNC] No unevaluated peer branch can extend block #" + std::to_string(start) +
               ". Waiting for a new tip announcement.");
        return 0;
    }
    std::shuffle(chosenList.begin(), chosenList.end(), threadRandom());
    netLog("[SYNC] Requesting blocks from index " + std::to_string(start) + " (sequential mode - random peer selection)");
    size_t sent = 0;
    // Only the front of the shuffled list is tried, which spreads successive requests over the
    // eligible peers.
    if (requestBlocksFromIndex(chosenList.front(), start)) {
        sent = 1;
        netLog("[SYNC] Selected peer: " + chosenList.front().substr(0, 20) + "... requesting from block " +
               std::to_string(start));
    }
    netLog("[SYNC] Sent " + std::to_string(sent) + " request(s)");
    return sent;
}
