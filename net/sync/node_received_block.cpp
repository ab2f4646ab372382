// One block pushed by a peer (BLOCK_DATA_LZ4): unpack, hand it to the chain
// state, repair and retry a refused extension of the tip once, exclude a
// peer whose extension is invalid, and catch up or download a competing
// branch when the block does not fit. Also the two steps the batch import
// shares: the direct-extension test and the repair before a retry.
#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/ByteIO.h"
#include "net/wire/ChainDataWire.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/io/PayloadUnpacking.h"
#include "net/PeerKeys.h"
#include "net/sync/PeerBlockDecoding.h"

namespace {

namespace wire = orvane::net;

constexpr size_t kLongHashPrefix = 16;
const std::string kReportRule = "[NETWORK BLOCK VALIDATION] =====================================";

std::string prefix16(const std::string& hash) { return hash.substr(0, kLongHashPrefix) + "..."; }

// After a refused block: catch up on the peer's chain, or fetch the branch
// an orphan belongs to from where it leaves ours.
void followRefusedBlock(OrvaneNode& net, const std::string& key, const Block& block, bool wasOrphan) {
    const int32_t size = net.node.getChainSize();
    const int32_t localTip = size - 1;
    net.probeLatestHeights();
    const int32_t announced = std::max(block.index, net.getPeerHeight(key));
    netLog("[CONCURRENT MINING CHECK] Local=" + std::to_string(localTip) + ", announcing peer=" +
           std::to_string(announced));
    if (!wasOrphan || !net.node.hasOrphanBlock(block.hash)) {
        if (localTip < announced) (void)net.requestBlocksFromIndex(key, size);
        return;
    }
    const int32_t ancestor = net.commonAncestorFor(key, localTip, announced);
    if (ancestor < 0) {
        netLog("[FORK SYNC] Could not establish a common ancestor with " + key +
               "; retaining the bounded candidate until a new announcement.");
        return;
    }
    if (ancestor >= announced) return;
    net.writeForkRecord(key, announced, ancestor);
    netLog("[FORK SYNC] Common ancestor is block #" + std::to_string(ancestor) + "; requesting candidate from #" +
           std::to_string(ancestor + 1) + ".");
    (void)net.requestBlocksFromIndex(key, ancestor + 1);
}

// A header no chain can use is an invalid block: refused with its reason,
// and, when it extends the tip, its branch excluded as addBlock's refusal would.
void refuseBeforeTransactions(OrvaneNode& net, int fd, const std::string& key,
                              const wire::DecodedPeerBlock& decoded) {
    const Block& header = decoded.header.block;
    netLog("[NETWORK BLOCK VALIDATION] [FAIL] Block #" + std::to_string(header.index) + " from " + key +
           " refused before its transactions: " + decoded.reason);
    if (net.directlyExtendsTip(header)) {
        net.rejectPeerBranch(key, header.index);
        netLog("[CONSENSUS SYNC] Excluding the invalid branch advertised by " + key + " until that peer reconnects.");
    }
    net.sendBinaryMessage(fd, MessageType::REJECT_BLOCK,
                          "Error: block refused before its transactions: " + decoded.reason);
}

}  // namespace

bool OrvaneNode::directlyExtendsTip(const Block& block) const {
    const ChainDisplaySnapshot tip = node.getChainDisplaySnapshot();
    const int size = tip.height + 1;
    return block.index == size && (size == 0 || block.previousHash == tip.tipHash);
}

bool OrvaneNode::repairStateForRetry() {
    // Empty for an empty chain.
    const std::string tipHash = node.getChainDisplaySnapshot().tipHash;
    {
        // A UTXO-root pass holds chainMutex; a peer that keeps sending bad
        // extensions of the same tip must not keep the chain locked with it.
        const std::lock_guard lock(repairMemoMutex);
        if (!tipHash.empty() && tipHash == consistentStateTip) return false;
    }
    bool repaired = false;
    const bool consistent = node.repairActiveChainStateIfNeeded(&repaired);
    const std::lock_guard lock(repairMemoMutex);
    consistentStateTip = consistent && !repaired ? tipHash : std::string();
    return consistent && repaired;
}

OrvaneNode::PeerBlockAddition OrvaneNode::addPeerBlock(const Block& block, const std::string& key,
                                                       std::string_view what) {
    PeerBlockAddition addition{false, directlyExtendsTip(block)};
    const Node::AddOutcome outcome = node.addBlockReporting(block, keyToIp(key));
    addition.accepted = outcome == Node::AddOutcome::Added || outcome == Node::AddOutcome::AlreadyHeld;
    addition.storeFailed = outcome == Node::AddOutcome::StoreFailed;
    if (!addition.accepted && !addition.storeFailed && addition.extendedTip && repairStateForRetry()) {
        addition.extendedTip = directlyExtendsTip(block);
        netLog("[STATE RECOVERY] Retrying " + std::string(what) + " #" + std::to_string(block.index) +
               " after automatic active-state repair.");
        addition.accepted = node.addBlock(block, keyToIp(key));
    }
    return addition;
}

void OrvaneNode::handleBlockDataLz4(int fd, const std::string& key, const std::string& payload) {
    const auto reject = [&](const std::string& text) { sendBinaryMessage(fd, MessageType::REJECT_BLOCK, text); };
    if (payload.size() < 4) {
        reject("Payload too small.");
        return;
    }
    const std::string_view compressed = std::string_view(payload).substr(4);
    const uint32_t raw = orvane::endian::loadBE<uint32_t>(reinterpret_cast<const uint8_t*>(payload.data()));
    if (raw == 0 || raw > wire::kMaxBlockBytes ||
        compressed.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        reject("Invalid decompressed block size.");
        return;
    }
    // The block's room counts against the budget and the peer's shares while it lives.
    wire::InboundPayloadReservation unpacked(keyToIp(key), payloadSourceOf(key));
    std::string bytes;
    try {
        bytes = wire::unpackLz4WithinBudget(compressed, raw, unpacked);
    } catch (const std::runtime_error&) {
        reject("Decompression failed.");
        return;
    }

    try {
        // The block's objects count against the budget and the peer's share while they live.
        wire::InboundPayloadReservation objects(keyToIp(key));
        const wire::DecodedPeerBlock decoded = wire::decodePeerBlock(bytes, objects);
        if (decoded.verdict == wire::DecodedPeerBlock::Verdict::NoRoom) {
            netLog("[SECURITY] Inbound payload budget cannot take the decoded block from " + key + ".");
            reject("Node busy; block not decoded.");
            return;
        }
        if (decoded.verdict == wire::DecodedPeerBlock::Verdict::HeaderRefused) {
            refuseBeforeTransactions(*this, fd, key, decoded);
            return;
        }
        std::string().swap(bytes);  // the block holds what it needs of them
        const Block& block = *decoded.block;
        const std::string height = std::to_string(block.index);
        netLog(kReportRule);
        netLog("[NETWORK BLOCK VALIDATION] Received Block #" + height + " from peer " + key);
        netLog("[NETWORK BLOCK VALIDATION] Block hash: " + prefix16(block.hash));
        netLog("[NETWORK BLOCK VALIDATION] Previous hash: " + prefix16(block.previousHash));
        netLog("[NETWORK BLOCK VALIDATION] Timestamp: " + std::to_string(block.timestamp));
        netLog("[NETWORK BLOCK VALIDATION] Transaction count: " + std::to_string(block.transactions.size()));
        const ChainDisplaySnapshot tip = node.getChainDisplaySnapshot();
        netLog("[NETWORK BLOCK VALIDATION] Local chain size: " + std::to_string(tip.height + 1) + " blocks");
        if (tip.height >= 0) {
            netLog("[NETWORK BLOCK VALIDATION] Local tip: Block #" + std::to_string(tip.height) +
                   " hash: " + prefix16(tip.tipHash));
        }

        const auto [accepted, extends, storeFailed] = addPeerBlock(block, key, "announced block");

        if (storeFailed) {
            // The local disk failed, not the peer: no exclusion, and the
            // block is asked for again through the download.
            netLog("[NETWORK BLOCK VALIDATION] [FAIL] Block #" + height + " from " + key +
                   " was not stored: the local store failed the write; the peer is not blamed.");
            followRefusedBlock(*this, key, block, false);
        } else if (accepted) {
            if (extends) noteDeliveredBlock(key, block.index);
            netLog("[NETWORK BLOCK VALIDATION] [OK] BLOCK ACCEPTED successfully");
            netLog("[NETWORK BLOCK VALIDATION] Block #" + height + " from " + key + " added to blockchain");
            netLog("[NETWORK BLOCK VALIDATION] New chain size: " + std::to_string(node.getChainSize()) + " blocks");
            probeLatestHeights();
        } else {
            netLog("[NETWORK BLOCK VALIDATION] [FAIL] BLOCK REJECTED by addBlock()");
            netLog("[NETWORK BLOCK VALIDATION] Block #" + height + " from " + key + " failed validation");
            const bool orphan = node.hasOrphanBlock(block.hash);
            if (!orphan && extends) {
                rejectPeerBranch(key, block.index);
                netLog("[CONSENSUS SYNC] Excluding the invalid branch advertised by " + key +
                       " until that peer reconnects.");
            } else if (orphan) {
                netLog("[ORPHAN] Block is in the bounded fork pool. Attempting automatic resolution...");
                node.tryConnectOrphans();
            }
            followRefusedBlock(*this, key, block, orphan);
        }
        netLog(kReportRule + "\n");
    } catch (const std::exception& error) {
        netLog(std::string("[NETWORK BLOCK VALIDATION] [FAIL] EXCEPTION during block processing: ") + error.what());
        reject(std::string("Error: ") + error.what());
    }
}

void OrvaneNode::writeForkRecord(const std::string& key, int32_t branchTip, int32_t ancestor) {
    const std::lock_guard lock(syncMutex);
    SyncState& state = syncStates[key];
    state.branchTip = branchTip;
    state.commonAncestor = ancestor;
    state.nextDownloadIndex = ancestor + 1;
}

int32_t OrvaneNode::commonAncestorFor(const std::string& key, int32_t localTip, int32_t peerTip) {
    return findCommonAncestorWithPeer(key, localTip, peerTip);
}
