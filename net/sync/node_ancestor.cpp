// The common-ancestor search with one peer: probes of single blocks over one
// one-shot request socket, ordered by AncestorSearch. Runs on the calling
// connection thread and holds no lock of the network node.
#include <algorithm>
#include <chrono>
#include <exception>

#include "net/sync/AncestorSearch.h"
#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/connections/OneShotReply.h"
#include "net/connections/OneShotRequest.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace {

using orvane::net::ProbeAnswer;

constexpr int kProbeTimeoutSeconds = 10;
// A search makes at most kMaxAncestorProbes round trips; without this bound
// a peer that trickles each answer could hold the connection thread for hours.
constexpr std::chrono::seconds kSearchTimeLimit{120};

bool isHashText(const std::string& hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

int32_t OrvaneNode::findCommonAncestorWithPeer(const std::string& peerKey, int32_t localTip, int32_t peerHeight) {
    const int32_t start = std::min(localTip, peerHeight);
    if (start < 0) return -1;
    if (node.isBanned(keyToIp(peerKey))) return -1;
    orvane::net::OneShotSocket socket(*this, connectVerifiedRequestSocket(peerKey, kProbeTimeoutSeconds));
    if (socket.fd() == -1) {
        netLog("[FORK SYNC] Could not open ancestor-probe connection to " + peerKey + ".");
        return -1;
    }
    const NetTime searchEnd = netSteadyNow() + kSearchTimeLimit;

    const auto probe = [&](int32_t height) {
        const NetTime deadline = std::min(orvane::net::oneShotReplyDeadline(socket.fd()), searchEnd);
        const std::string raw = orvane::net::requestBlockOnSocketBefore(socket.fd(), peerKey, height, deadline);
        if (raw.empty()) return ProbeAnswer::NoAnswer;
        try {
            const Block theirs = Block::fromRawData(raw);
            if (theirs.index != height || !isHashText(theirs.hash)) return ProbeAnswer::NoAnswer;
            return node.getBlockByIndex(height).hash == theirs.hash ? ProbeAnswer::Same : ProbeAnswer::Different;
        } catch (const std::exception& error) {
            netLog("[FORK SYNC] Invalid ancestor probe at block #" + std::to_string(height) + " from " + peerKey +
                   ": " + printableLogText(error.what()));
            return ProbeAnswer::NoAnswer;
        }
    };

    using Kind = orvane::net::AncestorSearchResult::Kind;
    const orvane::net::AncestorSearchResult result = orvane::net::searchCommonAncestor(start, probe, searchEnd);
    switch (result.kind) {
        case Kind::Found:
            return result.height;
        case Kind::GenesisDiffers:
            netLog("[FORK SYNC] Peer " + peerKey + " does not share the locally sealed block 0.");
            return -1;
        case Kind::OutOfTime:
            break;
        case Kind::NoAnswer:
            // A probe cut short by the search's own limit: a peer that
            // trickles its answer has spent the search's time.
            if (netSteadyNow() < searchEnd) return -1;
            break;
    }
    netLog("[FORK SYNC] Ancestor search with " + peerKey + " ran out of time.");
    return -1;
}
