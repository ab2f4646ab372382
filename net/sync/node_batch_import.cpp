// A block batch from a peer (BLOCKS_DATA_LZ4): unpack the container, import
// its entries one by one (each cut by its length before it is decoded, so a
// bad block costs only itself), then update the peer's download record and
// the peer's batch size, and ask the peer for what comes next. With check
// workers, the next few entries are decoded ahead and their checks started
// (BatchLookAhead), so the workers make them while each block is imported.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "chain/SignatureCheckPool.h"
#include "chain/validation/ChecksStartedAhead.h"
#include "common/ByteIO.h"
#include "net/sync/AdaptiveBatch.h"
#include "net/sync/BatchLookAhead.h"
#include "net/wire/ChainDataWire.h"
#include "net/sync/DeliveringPeer.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/io/PayloadUnpacking.h"
#include "net/PeerKeys.h"
#include "net/sync/PeerBlockDecoding.h"

namespace {

namespace wire = orvane::net;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kStallBackoff = 2s;
constexpr int kAcceptsBetweenYields = 50;

// What one batch did; dies with the message.
struct BatchOutcome {
    int startSize = 0;
    int added = 0;
    int32_t highestHeight = -1;
    bool sawOrphan = false;
    bool invalidExtension = false;
    bool storeFailed = false;  // the local store failed a block's write; the batch stopped there
};

// What to ask the peer next, worked out from the download record.
struct FollowUp {
    int32_t resumeHeight = -1;
    bool branchComplete = false;
    bool ancestorFailed = false;
};

// Whether a copy of `block` is already stored at its height; a gap below
// the tip is reported and counts as stored, so that nothing is inserted
// into history that the start-up audit has not seen.
bool alreadyStored(const Node& chain, const Block& block) {
    const int size = chain.getChainSize();
    const int height = std::max(block.index, 0);
    // Only the hashes are compared: the stored blocks' transactions are not built.
    if (height < size - 1) {
        std::string localHash;
        try {
            localHash = chain.getBlockHeaderByIndex(height).block.hash;
        } catch (const std::exception&) {
            netLog("[SYNC] Local chain has a gap at block #" + std::to_string(height) +
                   "; refusing unsafe historical insertion. Restart to run the startup recovery audit.");
            return true;
        }
        if (localHash == block.hash) return true;
    }
    if (height < chain.getChainSize()) {
        try {
            if (chain.getBlockHeaderByIndex(height).block.hash == block.hash) return true;
        } catch (const std::exception&) {
            // The tip moved under us; the chain state judges the block.
        }
    }
    return false;
}

// Imports one decoded block; true when the import must stop here.
// The caller has found that the chain does not hold it yet.
bool importBlock(OrvaneNode& net, const std::string& key, const Block& block, BatchOutcome& outcome) {
    const auto [accepted, extends, storeFailed] = net.addPeerBlock(block, key, "block");
    if (accepted) {
        if (extends) net.noteDeliveredBlock(key, block.index);
        ++outcome.added;
        {
            const std::unique_lock lock(net.peerRuntimeMutex);
            ++net.peerRuntime[key].reputation;
        }
        if (outcome.added % kAcceptsBetweenYields == 0) netPause(1ms);
        return false;
    }
    const std::string height = std::to_string(block.index);
    if (storeFailed) {
        // A local failure is no verdict on the peer: the rest of the batch
        // would only be parked behind the missing block, so it stops here
        // and the block is asked for again.
        netLog("[SYNC] Block #" + height + " from " + key +
               " was not stored: the local store failed the write; the peer is not blamed and the block is asked "
               "for again.");
        outcome.storeFailed = true;
        return true;
    }
    netLog("[WARN Sync] Block idx=" + height + " from " + key + " not added to main chain (possibly orphan/fork)");
    const bool orphan = net.node.hasOrphanBlock(block.hash);
    if (orphan) outcome.sawOrphan = true;
    if (!extends || orphan) return false;
    net.rejectPeerBranch(key, block.index);
    netLog("[CONSENSUS SYNC] Peer " + key + " supplied an invalid direct extension at block #" + height +
           "; stopping this batch and excluding its advertised height until reconnect.");
    outcome.invalidExtension = true;
    return true;
}

void logApplyFailure(const std::exception& error) {
    netLog(std::string("[ERROR Sync] Exception applying block: ") + error.what() + " - CONTINUING with next block");
}

// A header refused before its transactions, as a refused block: a line, and
// for an extension of the tip the branch excluded and the import ended (true).
bool refuseEntry(OrvaneNode& net, const std::string& key, const wire::DecodedPeerBlock& decoded,
                 BatchOutcome& outcome) {
    const Block& header = decoded.header.block;
    const std::string height = std::to_string(header.index);
    netLog("[WARN Sync] Block idx=" + height + " from " + key + " refused before its transactions: " + decoded.reason);
    if (!net.directlyExtendsTip(header)) return false;
    net.rejectPeerBranch(key, header.index);
    netLog("[CONSENSUS SYNC] Peer " + key + " supplied an invalid direct extension at block #" + height +
           "; stopping this batch and excluding its advertised height until reconnect.");
    outcome.invalidExtension = true;
    return true;
}

BatchOutcome importEntries(OrvaneNode& net, const std::string& key, orvane::ByteReader& in, uint32_t count) {
    BatchOutcome outcome;
    outcome.startSize = net.node.getChainSize();
    // With workers to make them, the checks of the next few blocks are
    // started while this thread imports the one before them. Declared
    // before every entry it hands out, so it outlives none of them.
    std::optional<wire::BatchLookAhead> ahead;
    SignatureCheckPool& pool = *net.node.signatureCheckPool;
    if (pool.workerCount() > 0) ahead.emplace(net.node, pool, keyToIp(key));
    for (uint32_t entry = 0; entry < count; ++entry) {
        if (ahead) ahead->fill(in, count - entry);
        if (in.remaining() < 4) break;
        const uint32_t length = in.readBE<uint32_t>("entry length");
        if (length == 0 || length > wire::kMaxBlockBytes || length > in.remaining()) {
            netLog("[SECURITY SYNC] Invalid raw block size in batch.");
            break;
        }
        // Read where it lies in the container: a copy would be a second, uncharged block.
        const std::span<const uint8_t> entryBytes = in.readBytes(length, "entry");
        const std::string_view bytes(reinterpret_cast<const char*>(entryBytes.data()), entryBytes.size());
        int32_t currentHeight = -1;
        try {
            // Header first: a stored block needs nothing built, a refused header no transaction.
            EncodedBlockHeader header = Block::headerFromRawData(bytes);
            outcome.highestHeight = std::max(outcome.highestHeight, header.block.index);
            currentHeight = header.block.index;
            if (alreadyStored(net.node, header.block)) continue;
            const std::unique_ptr<wire::EntryDecodedAhead> decodedAhead =
                ahead ? ahead->take(entryBytes.data()) : nullptr;
            // The entry's objects count against the budget and the peer's share while it is imported.
            std::optional<wire::InboundPayloadReservation> objects;
            std::optional<wire::DecodedPeerBlock> decodedHere;
            if (!decodedAhead) {
                decodedHere = wire::decodePeerBlock(bytes, std::move(header), objects.emplace(keyToIp(key)));
            }
            const wire::DecodedPeerBlock& decoded = decodedAhead ? decodedAhead->decoded : *decodedHere;
            if (decoded.verdict == wire::DecodedPeerBlock::Verdict::HeaderRefused) {
                if (refuseEntry(net, key, decoded, outcome)) break;
                continue;
            }
            if (decoded.verdict == wire::DecodedPeerBlock::Verdict::NoRoom) {
                netLog("[SECURITY] Inbound payload budget cannot take the decoded block from " + key + ".");
                continue;
            }
            std::optional<ChecksStartedAhead> checksAhead;
            if (decodedAhead) checksAhead.emplace(decoded.block->transactions, *decodedAhead->checks);
            if (importBlock(net, key, *decoded.block, outcome)) break;
        } catch (const BlockNotFound& error) {
            // A block missing below the tip is a gap the start-up audit
            // reports; the batch goes on without a line for it.
            if (currentHeight < 0 || currentHeight >= net.node.getChainSize()) logApplyFailure(error);
        } catch (const std::exception& error) {
            logApplyFailure(error);
        }
    }
    return outcome;
}

// Updates the peer's download record after the batch and works out the next request.
FollowUp updateDownloadRecord(OrvaneNode& net, const std::string& key, const BatchOutcome& outcome, int32_t size,
                              int32_t localTip, int32_t peerHeight) {
    FollowUp next;
    bool searchAncestor = false;
    {
        const std::lock_guard lock(net.syncMutex);
        OrvaneNode::SyncState& state = net.syncStates[key];
        state.requestInFlight = false;
        state.lastRequest = netSteadyNow();
        if (outcome.invalidExtension || outcome.storeFailed || outcome.startSize < size) {
            state.noProgressBatches = 0;
            state.commonAncestor = -1;
            state.nextDownloadIndex = -1;
            state.branchTip = -1;
        } else if (outcome.sawOrphan) {
            ++state.noProgressBatches;
            if (state.commonAncestor >= 0 && state.branchTip == peerHeight) {
                state.nextDownloadIndex = std::max(state.nextDownloadIndex, outcome.highestHeight + 1);
                if (state.nextDownloadIndex <= peerHeight) {
                    next.resumeHeight = state.nextDownloadIndex;
                } else {
                    next.branchComplete = true;
                }
            } else {
                searchAncestor = peerHeight >= 0;
            }
        } else {
            state.noProgressBatches = 0;
        }
    }
    if (!searchAncestor) return next;
    const int32_t ancestor = net.commonAncestorFor(key, localTip, peerHeight);
    if (ancestor < 0) {
        next.ancestorFailed = true;
        return next;
    }
    net.writeForkRecord(key, peerHeight, ancestor);
    next.resumeHeight = ancestor + 1;
    return next;
}

// The peer's own batch size follows its own batches: one peer's huge (or
// junk) entries must not shrink the batches asked of every other peer.
void adjustBatchSize(OrvaneNode& net, const std::string& key, uint32_t entries, size_t payloadBytes) {
    const int current = net.batchSizeFor(key);
    const BatchSizeStep step = nextBatchSize(current, static_cast<int>(entries), payloadBytes);
    {
        const std::lock_guard lock(net.syncMutex);
        net.syncStates[key].batchSize = step.size;
    }
    if (step.size == current) return;
    netLog("[ADAPTIVE] \xF0\x9F\x93\x8A Batch size adjusted: " + std::to_string(current) + " \xE2\x86\x92 " +
           std::to_string(step.size) + " (avg block: " + std::to_string(step.averageBlockBytes / 1024) + "KB, " +
           std::to_string(step.blockEntries) + " blocks in " + std::to_string(payloadBytes / 1048576) + "MB)");
}

void reportProgress(int added, int32_t height, int32_t network) {
    const int64_t percent = network < 1 ? 0 : static_cast<int64_t>(height) * 100 / network;
    netLog("[SYNC PROGRESS] Height: " + std::to_string(height) + "/" + std::to_string(network) + " (" +
           std::to_string(percent) + "%) - Added " + std::to_string(added) + " blocks");
    if (height <= 0) return;
    const int32_t remaining = network - height;
    if (network > 100000) {
        if (height % 10000 == 0) {
            std::ostringstream milestones;
            milestones << remaining / 10000.0;
            netLog("[ULTRA-MILESTONE] " + std::to_string(height) + " blocks synced! Remaining: " +
                   std::to_string(remaining) + " (~" + milestones.str() + " milestones)");
        }
    } else if (network > 10000) {
        if (height % 5000 == 0) {
            netLog("[MEGA-MILESTONE] \xE2\x9A\xA1 " + std::to_string(height) + " blocks synced! Remaining: " +
                   std::to_string(remaining));
        }
    } else if (height % 1000 == 0) {
        netLog("[SYNC MILESTONE] \xE2\x98\x85 Reached " + std::to_string(height) + " blocks! " +
               std::to_string(remaining) + " remaining.");
    }
}

}  // namespace

void OrvaneNode::handleBlocksDataLz4(int fd, const std::string& key, const std::string& payload) {
    netLog("[DEBUG SYNC] >>>> Received BLOCKS_DATA_LZ4 from " + key + " (payload size: " +
           std::to_string(payload.size()) + " bytes)");
    if (queryOnly.load()) {
        netLog("[QUERY-ONLY] Rejecting BLOCKS_DATA_LZ4 from " + key + " (query-only mode active)");
        return;
    }
    if (payload.size() < 4) {
        netLog("[ERROR handleClient] BLOCKS_DATA_LZ4 too small from " + key);
        return;
    }
    const std::string_view compressed = std::string_view(payload).substr(4);
    const uint32_t size = orvane::endian::loadBE<uint32_t>(payload.data());
    if (size < 4 || size > wire::kMaxContainerBytes ||
        compressed.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        netLog("[SECURITY SYNC] Invalid decompressed batch size from " + key + ".");
        return;
    }
    // The container's room counts against the budget and the peer's shares while it lives.
    wire::InboundPayloadReservation unpacked(keyToIp(key), payloadSourceOf(key));
    std::string container;
    try {
        container = wire::unpackLz4WithinBudget(compressed, size, unpacked);
    } catch (const std::runtime_error&) {
        netLog("[LZ4] Decompression failed from " + key);
        return;
    }
    orvane::ByteReader in(std::span(reinterpret_cast<const uint8_t*>(container.data()), container.size()));
    const uint32_t count = in.readBE<uint32_t>("block count");  // the container holds at least 4 bytes
    if (count > wire::kMaxContainerBlocks) {
        netLog("[SECURITY SYNC] Invalid block count in batch.");
        return;
    }
    netLog("[DEBUG SYNC] Decompressed batch contains " + std::to_string(count) + " blocks");
    if (count == 0) {
        netLog("[SYNC STALL] " + key + " sent 0 blocks! (Possible end of chain or DB error)");
        netLog("[SYNC STALL] Resetting batch size to 64 and backing off...");
        {
            const std::lock_guard lock(syncMutex);
            syncStates[key].batchSize = kDefaultBatchSize;
        }
        netPause(kStallBackoff);
        return;
    }

    BatchOutcome outcome;
    {
        // The blocks of this batch are announced or held back by this peer's own claim.
        const DeliveringPeerScope delivering(*this, key);
        outcome = importEntries(*this, key, in, count);
    }
    if (outcome.sawOrphan) node.tryConnectOrphans();
    const int32_t chainSize = node.getChainSize();
    const int32_t localTip = chainSize - 1;
    const int32_t peerHeight = getPeerHeight(key);
    const FollowUp next = updateDownloadRecord(*this, key, outcome, chainSize, localTip, peerHeight);
    adjustBatchSize(*this, key, count, payload.size());

    const int32_t tipNow = node.getChainSize() - 1;
    const int32_t network = bestNetworkHeight.load();
    if (outcome.invalidExtension) {
        netLog("[CONSENSUS SYNC] Local verified tip remains #" + std::to_string(tipNow) +
               "; invalid peer height is not a mining barrier.");
    } else if (outcome.storeFailed) {
        // The store reopens before its next write; a short pause keeps a
        // disk that stays full from turning the retries into a busy loop.
        netPause(kStallBackoff);
        (void)requestBlocksFromIndex(key, tipNow + 1);
    } else if (next.resumeHeight >= 0) {
        netLog("[FORK SYNC] Competing branch from " + key + " made no direct progress. Downloading its validated suffix from block " +
               std::to_string(next.resumeHeight) + " (local=" + std::to_string(tipNow) + ", peer=" +
               std::to_string(peerHeight) + ").");
        (void)requestBlocksFromIndex(key, next.resumeHeight);
    } else if (next.branchComplete) {
        netLog("[FORK SYNC] Complete candidate branch from " + key +
               " is available. Keeping the branch selected by validated cumulative PoWOrV work.");
        sendBinaryMessage(fd, MessageType::GET_LATEST_BLOCK_INFO, std::string());
    } else if (next.ancestorFailed) {
        netLog("[FORK SYNC] Common-ancestor discovery failed for " + key +
               "; pausing this peer instead of looping over the same orphan range.");
    } else if (outcome.sawOrphan && peerHeight <= localTip) {
        netLog("[FORK SYNC] Peer " + key + " has no higher competing tip. Keeping local chain at " +
               std::to_string(localTip) + " and pausing this branch.");
        sendBinaryMessage(fd, MessageType::GET_LATEST_BLOCK_INFO, std::string());
    } else if (tipNow < network) {
        (void)requestBlocksFromIndex(key, tipNow + 1);
    } else {
        netLog("[SYNC COMPLETE] Local height " + std::to_string(tipNow) + " matches or exceeds network " +
               std::to_string(network));
        sendBinaryMessage(fd, MessageType::GET_LATEST_BLOCK_INFO, std::string());
    }
    if (outcome.added > 0) reportProgress(outcome.added, node.getChainSize() - 1, network);
}
