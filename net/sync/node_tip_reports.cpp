// A peer's tip report (LATEST_BLOCK_INFO_RESPONSE): record its height, ask
// for the blocks it has beyond ours, or find where its branch left ours; and
// offer a ChainGuard checkpoint that answers our request tag to the model.
#include <chrono>
#include <mutex>

#include "consensus/AI_Neural_Link.h"
#include "net/wire/ChainDataWire.h"
#include "net/OrvaneNode.h"
#include "net/logging/PeerLog.h"
#include "net/connections/PeerConnection.h"

namespace {

namespace wire = orvane::net;
using orvane::net::logServedPeerLine;
using orvane::net::PeerLine;
using namespace std::chrono_literals;

// An answer aged exactly 60 seconds still counts, since the comparison below is a strict
// greater-than.
constexpr std::chrono::seconds kCheckpointAnswerWindow = 60s;
constexpr std::chrono::seconds kCheckpointOfferInterval = 30s;
constexpr size_t kShortHashPrefix = 12;

// Offers the checkpoint behind a tip report when it answers our pending tag
// in time; a late, early or malformed answer leaves the tag pending.
void offerCheckpointAnswer(Node& chain, PeerConnection& connection, const wire::TipReport& report) {
    // The ChainGuard pointer is used without another test further down, so a node that has none
    // must leave here.
    if (!report.checkpoint || !chain.chainGuard || !connection.tagPending) return;
    const NetTime now = netSteadyNow();
    if (now - connection.lastTagSent > kCheckpointAnswerWindow) return;
    // The spacing is kept per connection: after one offer, further checkpoints from the same
    // connection are passed over until 30 seconds have gone by.
    if (now - connection.lastCheckpointOffered < kCheckpointOfferInterval) return;
    int height = 0;
    std::string hash;
    // Height and hash are parsed only to prove that the tip part is well formed; neither value is
    // used here.
    if (!wire::parseLatestBlockInfo(report.info, height, hash)) return;
    // Stamped before the call, so an offer that throws also starts the 30 second wait.
    connection.lastCheckpointOffered = now;
    try {
        (void)chain.chainGuard->offerCheckpoint(*report.checkpoint, false);
    } catch (const std::exception& error) {
        // The error is kept on the ChainGuard and goes no further, so the tip report itself is
        // still processed.
        chain.chainGuard->setError(error.what());
    }
    // Reached after a throw too, and whatever the offer returned: one offer uses up the tag, and
    // later reports stop at the first test until a tag is pending again.
    connection.tagPending = false;
}

}  // namespace

// A report goes one of two ways. A tip above ours is fetched with a range request; a tip at or
// below ours is compared by hash with our block at that height, and a mismatch leads to a search
// for the common ancestor and a download from the block after it.
void OrvaneNode::handleLatestBlockInfoResponse(PeerConnection& connection, const std::string& payload) {
    const std::string& key = connection.key;
    const wire::TipReport report = wire::splitTipReport(payload);
    // Comes before the height checks, so a checkpoint can be offered even when the report leads to
    // no block request.
    offerCheckpointAnswer(node, connection, report);

    int height = 0;
    std::string peerHash;
    if (!wire::parseLatestBlockInfo(report.info, height, peerHash)) {
        logServedPeerLine(PeerLine::Invalid,
                          "[ERROR handleClient] LATEST_BLOCK_INFO_RESPONSE too small or malformed from " + key);
        return;
    }
    // Clamped before notePeerHeight, so a negative height is not what gets recorded.
    if (height < 0) {
        logServedPeerLine(PeerLine::TipReport, "[SYNC] Peer " + key + " reports empty chain; treating height as 0");
        height = 0;
    }
    const std::string h = std::to_string(height);
    logServedPeerLine(PeerLine::TipReport, "[SYNC] Peer " + key + " reports valid height: " + h);
    // Returns before notePeerHeight, so an excluded peer's height is not recorded from this
    // report.
    if (isPeerBranchRejected(key)) {
        logServedPeerLine(PeerLine::TipReport,
                          "[CONSENSUS SYNC] Ignoring height " + h + " from " + key +
                              " because this connection supplied an invalid active-tip extension.");
        return;
    }
    notePeerHeight(key, height);
    const int32_t size = node.getChainSize();
    // Indexes start at 0: a chain of 120 blocks has its tip at 119, and 120 is the first index it
    // lacks.
    const int32_t localTip = size - 1;

    if (height > localTip) {
        if (queryOnly.load()) {
            logServedPeerLine(PeerLine::TipReport, "[QUERY-ONLY] [OK] Detected blockchain (height " + h +
                                                       "). NOT requesting blocks (query-only mode).");
            return;
        }
        int32_t start = size;
        const int32_t batch = batchSizeFor(key);
        {
            // The lock covers only the sync state and is released before the message is sent.
            const std::lock_guard lock(syncMutex);
            SyncState& state = syncStates[key];
            // A fork record counts only for the exact tip it was written for. With 120 local
            // blocks and a record of tip 130, ancestor 99 and next index 100, a report of 130
            // starts at 100 instead of 120; a report of 131 starts at 120.
            if (state.branchTip == height && state.commonAncestor >= 0) {
                // A next index past the reported tip, such as 131 for tip 130, means nothing of
                // this branch is left to request.
                if (height < state.nextDownloadIndex) {
                    logServedPeerLine(
                        PeerLine::TipReport,
                        "[FORK SYNC] Peer " + key + " branch through #" + h +
                            " was fully evaluated and did not have greater validated work; waiting for a new tip.");
                    return;
                }
                if (state.nextDownloadIndex >= 0) start = state.nextDownloadIndex;
            }
            // Marked before sending, so the request is already on record by the time the peer can
            // answer it.
            state.requestInFlight = true;
            state.lastRequest = netSteadyNow();
        }
        sendBinaryMessage(connection.fd, MessageType::GET_BLOCKS_FROM_INDEX, wire::encodeBlockRangeRequest(start, batch));
        logServedPeerLine(PeerLine::TipReport, "[SYNC] Requesting " + std::to_string(batch) + " blocks starting from " +
                                                   std::to_string(start) + " from " + key);
        return;
    }

    std::string localHash;
    bool localRead = true;
    // A failed read is not taken as a match: the hash stays empty and the report goes on to the
    // branch search.
    try {
        localHash = node.getBlockByIndex(height).hash;
    } catch (const std::exception&) {
        localRead = false;
    }
    // Without a peer hash there is nothing to compare, so the report ends here as up to date.
    if (peerHash.empty() || (localRead && localHash == peerHash)) {
        logServedPeerLine(PeerLine::TipReport, "[SYNC] Local chain up to date versus " + key);
        return;
    }
    logServedPeerLine(PeerLine::TipReport, "[FORK SYNC] Peer " + key + " has a different branch at height " + h +
                                               "; local=" + localHash.substr(0, kShortHashPrefix) +
                                               "..., peer=" + peerHash.substr(0, kShortHashPrefix) + "...");
    if (queryOnly.load()) return;

    // Stays -1 unless a record for this same tip exists, which spares a new ancestor search.
    int32_t next = -1;
    {
        const std::lock_guard lock(syncMutex);
        const SyncState& state = syncStates[key];
        if (state.branchTip == height && state.commonAncestor >= 0 && state.nextDownloadIndex >= 0) {
            next = state.nextDownloadIndex;
        }
    }
    if (next < 0) {
        // Search and record run after the lock above is released, because writeForkRecord takes
        // syncMutex itself.
        const int32_t ancestor = commonAncestorFor(key, localTip, height);
        if (ancestor < 0) {
            logServedPeerLine(PeerLine::TipReport,
                              "[FORK SYNC] Could not prove a common block with " + key + "; candidate branch ignored.");
            return;
        }
        writeForkRecord(key, height, ancestor);
        next = ancestor + 1;
    }
    // Nothing is requested when next is past the reported tip, for example 131 against height 130.
    if (height >= next) {
        logServedPeerLine(PeerLine::TipReport, "[FORK SYNC] Exact common ancestor found at block #" +
                                                   std::to_string(next - 1) + "; downloading candidate from #" +
                                                   std::to_string(next) + ".");
        (void)requestBlocksFromIndex(key, next);
    }
}
