// The light-wallet client: brings the chain state's light-wallet UTXO set to
// an anchor height it does not hold, trusting no single peer. Up to five
// peers, one per network group, are asked for the block at that height; a block that
// enough of them report has its whole header chain checked, and only then is
// a peer's snapshot of that block handed to the chain state, which checks it
// against the block once more. A peer that answers nonsense, throws a check
// or cannot prove its chain only loses its vote. Everything runs on the
// calling thread over one-shot sockets of its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "chain/utxo/UtxoSnapshot.h"
#include "common/ByteIO.h"
#include "net/light_wallet/AnchorCandidate.h"
#include "net/wire/ChainDataWire.h"
#include "net/io/InboundBudget.h"
#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/connections/OneShotReply.h"
#include "net/connections/OneShotRequest.h"
#include "net/OrvaneNode.h"
#include "net/io/PayloadUnpacking.h"
#include "net/PeerKeys.h"
#include "net/light_wallet/SnapshotAnswer.h"
#include "net/wire/WireBytes.h"

namespace {

namespace wire = orvane::net;
using boost::multiprecision::cpp_int;

constexpr int kSnapshotTimeoutSeconds = 30;
// How long the snapshot sources of one refresh may keep it waiting, in all.
// Each may take up to the one-shot deadline (90 s); without a bound for all
// of them, peers that copy the honest anchor and headers and then answer late
// with a snapshot that fails its root would hold the refresh (and every other
// refresh, which the running one keeps out) 90 s each, one after another.
// Two sources' worth: the prover and one more.
constexpr auto kSnapshotPhaseTime = std::chrono::seconds(120);
constexpr size_t kMaxAnchorPeers = 5;
constexpr auto kRefreshInterval = std::chrono::seconds(30);
constexpr size_t kSnapshotSizeField = 4;
constexpr size_t kMaxCompressedSnapshot = 2147483647;

// Clears the refresh flag on every way out, an exception included.
class RefreshSlot {
public:
    explicit RefreshSlot(std::atomic<bool>& flag) noexcept : flag_(flag) {}
    ~RefreshSlot() { flag_.store(false); }
    RefreshSlot(const RefreshSlot&) = delete;
    RefreshSlot& operator=(const RefreshSlot&) = delete;

private:
    std::atomic<bool>& flag_;
};

// The snapshot bytes of a UTXO_SNAPSHOT_LZ4 payload; empty unless the raw
// size lies in 1..256 MiB, is one the compressed bytes can give and the
// inbound budget can take (both checked before the buffer is allocated) and
// is exactly what they give.
std::string decodeSnapshotPayload(const std::string& payload) {
    if (payload.size() < kSnapshotSizeField + 1) return {};
    orvane::ByteReader head(wire::wireBytes(payload));
    const uint32_t rawSize = head.readBE<uint32_t>("size");
    const std::string_view compressed = std::string_view(payload).substr(kSnapshotSizeField);
    if (rawSize < 1 || rawSize > UtxoSnapshot::MAX_SNAPSHOT_SIZE || compressed.size() > kMaxCompressedSnapshot) {
        return {};
    }
    try {
        wire::InboundPayloadReservation unpacking;
        return wire::unpackLz4WithinBudget(compressed, rawSize, unpacking);
    } catch (const std::runtime_error&) {
        return {};
    }
}

// One key per network group, in the order given, then shuffled; at most five.
std::vector<std::string> choosePeersToAsk(const std::vector<std::string>& connected) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::vector<std::string> chosen = oneKeyPerNetworkGroup(connected);
    std::shuffle(chosen.begin(), chosen.end(), rng);
    if (chosen.size() > kMaxAnchorPeers) chosen.resize(kMaxAnchorPeers);
    return chosen;
}

}  // namespace

std::string OrvaneNode::requestUtxoSnapshot(const std::string& peerKey, NetTime deadline) {
    if (node.isBanned(keyToIp(peerKey))) return {};
    const NetTime now = netSteadyNow();
    if (now >= deadline) return {};
    // The socket's own time-outs never reach past the deadline either.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(left, 1, kSnapshotTimeoutSeconds));
    orvane::net::OneShotSocket socket(*this, connectVerifiedRequestSocket(peerKey, timeout));
    if (socket.fd() == -1) return {};
    if (!sendBinaryMessage(socket.fd(), MessageType::GET_UTXO_SNAPSHOT, std::string())) return {};
    std::string payload;
    wire::InboundPayloadReservation reservation;  // given back on every way out
    const int result = wire::receiveExpectedReply(socket.fd(), MessageType::UTXO_SNAPSHOT_LZ4, payload, reservation,
                                                  std::min(wire::oneShotReplyDeadline(socket.fd()), deadline));
    socket.close();
    if (result < 1) return {};
    return decodeSnapshotPayload(payload);
}

bool OrvaneNode::refreshLightWalletState(int height) {
    if (height < 0) return false;
    if (height < node.getChainSize()) return true;
    Node::UtxoSnapshotInfo installed;
    const bool usable = node.getLightWalletSnapshotInfo(installed);
    if (usable && installed.height > height) return true;

    bool idle = false;
    if (!lightWalletRefreshing.compare_exchange_strong(idle, true)) return false;
    const RefreshSlot slot(lightWalletRefreshing);
    {
        std::lock_guard lock(lightWalletMutex);
        const NetTime now = netSteadyNow();
        if (lastLightWalletRefresh && now - *lastLightWalletRefresh < kRefreshInterval) return false;
        lastLightWalletRefresh = now;
    }
    const std::vector<std::string> asked = choosePeersToAsk(getConnectedPeers());
    if (asked.empty()) return false;

    // Anchor collection: every answer is checked before it may vote.
    AnchorCandidates candidates;
    for (const std::string& peer : asked) {
        const std::string raw = requestBlockByIndex(peer, height);
        if (raw.empty()) continue;
        try {
            Block block = Block::fromRawData(raw);
            if (!isConsistentAnchor(block, height)) continue;
            addAnchorReport(candidates, height, peer, std::move(block));
        } catch (const std::exception& error) {
            netLog("[LIGHT WALLET] Invalid anchor from " + peer + ": " + printableLogText(error.what()));
        }
    }
    const size_t quorum = anchorQuorum(asked.size());

    if (usable && installed.height == height &&
        confirmsInstalledState(candidates, quorum, installed.blockHash, installed.utxoRoot)) {
        return true;  // the installed state stands
    }

    // Verification: a candidate counts only once one of its peers proves its
    // header chain, each peer against the block that peer sent.
    for (auto& [key, candidate] : candidates) {
        if (candidate.peers.size() < quorum) continue;
        for (const std::string& peer : candidate.peers) {
            const Block& own = candidate.reported.at(peer);
            bool verified = false;
            cpp_int work = 0;
            try {
                std::string workText;
                verified = verifyHeaderChainForLightWallet(peer, height, own, &workText);
                if (verified) work = parseAnchorWork(workText);
            } catch (const std::exception&) {
                verified = false;  // a peer whose chain cannot even be checked proves nothing
            }
            if (verified) {
                candidate.block = own;
                candidate.work = std::move(work);
                candidate.verifiedPeer = peer;
                break;
            }
            netLog("[LIGHT WALLET] Header chain verification failed for " + peer + ".");
        }
    }

    const AnchorCandidate* winner = chooseAnchorWinner(candidates);
    if (winner == nullptr) {
        netLog("[LIGHT WALLET] No peer quorum with a valid PoWOrV chain for block #" + std::to_string(height) +
               "; refusing an unauthenticated balance.");
        return false;
    }

    // Snapshot: the prover first, then the winner's other peers in order.
    std::vector<std::string> sources{winner->verifiedPeer};
    for (const std::string& peer : winner->peers) {
        if (peer != winner->verifiedPeer) sources.push_back(peer);
    }
    const std::string work = winner->work.str();
    const NetTime snapshotDeadline = netSteadyNow() + kSnapshotPhaseTime;
    for (size_t tried = 0; tried < sources.size(); ++tried) {
        const std::string& peer = sources[tried];
        if (netSteadyNow() >= snapshotDeadline) {
            netLog("[LIGHT WALLET] Snapshot sources ran out of time after " + std::to_string(tried) + " of " +
                   std::to_string(sources.size()) + " peers.");
            break;
        }
        const std::string snapshot = requestUtxoSnapshot(peer, snapshotDeadline);
        // Judged in one pass over its bytes before the install builds a set from them.
        if (snapshot.empty() || !wire::snapshotFitsAnchor(snapshot, winner->block) ||
            !node.installLightWalletSnapshot(snapshot, winner->block, work)) {
            continue;
        }
        netLog("[LIGHT WALLET] Wallet state ready at block #" + std::to_string(height) + " (anchor agreement " +
               std::to_string(winner->peers.size()) + "/" + std::to_string(asked.size()) + ").");
        return true;
    }
    netLog("[LIGHT WALLET] Peers agreed on the tip, but no matching authenticated UTXO snapshot was received.");
    return false;
}
