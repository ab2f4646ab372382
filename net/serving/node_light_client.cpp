// The services a light client asks of a full node on an ordinary
// connection: the compressed UTXO snapshot (one export at a time in the
// node, its answer shared by every requester at the same tip while it is
// being written), proof-of-work headers, Merkle proofs and the status of one
// transaction. The mempool view of an address is in node_mempool_service.cpp.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "chain/utxo/UtxoSnapshot.h"
#include "crypto/hex.h"
#include "net/wire/ChainDataWire.h"
#include "net/InFlightSlot.h"
#include "net/wire/LightClientWire.h"
#include "net/LogText.h"
#include "net/wire/MessageType.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"

namespace wire = orvane::net;

namespace {

constexpr uint64_t kMaxSnapshotExports = 1;

// The largest UTXO_SNAPSHOT_LZ4 payload the asking client's one-shot reader takes.
size_t snapshotPayloadCap() { return messageTypeCaps(toByte(MessageType::UTXO_SNAPSHOT_LZ4))->oneShot; }

// Exports the snapshot at the tip and keeps its answer for every requester
// at that tip; null after the line that says why nothing is sent. Only the
// answer outlives the call: the snapshot and its compressed copy are gone
// before any write begins. Throws what the export throws.
std::shared_ptr<const wire::SnapshotAnswer> buildSnapshotAnswer(Node& node, wire::SharedSnapshotAnswers& answers,
                                                                const std::string& key) {
    const std::string snapshot = node.exportUtxoSnapshot();
    if (snapshot.size() < UtxoSnapshot::HEADER_SIZE || snapshot.size() > UtxoSnapshot::MAX_SNAPSHOT_SIZE) {
        netLog("[LIGHT WALLET] Refusing oversized snapshot for " + key + ".");
        return nullptr;
    }
    std::optional<std::string> compressed = wire::compressLz4(snapshot);
    if (!compressed) {
        netLog("[LIGHT WALLET] Snapshot compression failed.");
        return nullptr;
    }
    if (4 + compressed->size() > snapshotPayloadCap()) {
        netLog("[LIGHT WALLET] Compressed snapshot exceeds transport limit; client must continue full sync.");
        return nullptr;
    }
    std::string payload = wire::prefixRawSize(static_cast<uint32_t>(snapshot.size()), *compressed);
    compressed.reset();
    const auto* header = reinterpret_cast<const uint8_t*>(snapshot.data());
    const std::string anchor = orvane::hex::encodeLower(std::span(header + UtxoSnapshot::ANCHOR_HASH_OFFSET, UtxoSnapshot::ANCHOR_HASH_BYTES));
    std::shared_ptr<const wire::SnapshotAnswer> answer =
        answers.keep(anchor, static_cast<uint32_t>(snapshot.size()), std::move(payload));
    // The answers still being written leave no room for one more.
    if (!answer) netLog("[LIGHT WALLET] Snapshot service busy for " + key + ".");
    return answer;
}

}  // namespace

void OrvaneNode::handleGetUtxoSnapshot(int fd, const std::string& key) {
    auto slot = InFlightSlot::tryTake(inFlightSnapshotExports, kMaxSnapshotExports);
    if (!slot) {
        netLog("[LIGHT WALLET] Snapshot service busy for " + key + ".");
        return;
    }
    std::shared_ptr<const wire::SnapshotAnswer> answer;
    try {
        answer = snapshotAnswers.find(node.getChainDisplaySnapshot().tipHash);
        if (!answer) answer = buildSnapshotAnswer(node, snapshotAnswers, key);
    } catch (const std::exception& error) {
        netLog(std::string("[LIGHT WALLET] Cannot export snapshot: ") + printableLogText(error.what()));
        return;
    }
    // The place bounds the export; a peer that reads its answer slowly
    // must not keep it from the others while the write runs.
    slot.release();
    if (!answer) return;
    if (sendBinaryMessage(fd, MessageType::UTXO_SNAPSHOT_LZ4, answer->payload)) {
        netLog("[LIGHT WALLET] Sent authenticated UTXO snapshot (" + std::to_string(answer->snapshotBytes) + " -> " +
               std::to_string(answer->payload.size()) + " bytes) to " + key + ".");
    }
}

void OrvaneNode::handleUnsolicitedSnapshot(const std::string& key) {
    netLog("[LIGHT WALLET] Ignored unsolicited snapshot from " + key + ".");
}

void OrvaneNode::handleGetHeaders(int fd, const std::string& key, const std::string& payload) {
    const std::optional<wire::HeadersRequest> request = wire::parseHeadersRequest(payload);
    if (!request) return;
    if (request->count == 0) {
        netLog("[SPV] Rejected invalid header range from " + key);
        return;
    }
    const uint32_t count = std::min(request->count, wire::kMaxHeadersPerAnswer);
    const int chainSize = node.getChainSize();
    std::vector<wire::HeaderEntry> entries;
    for (int64_t height = request->start; height < chainSize && entries.size() < count; ++height) {
        wire::HeaderEntry entry;
        std::optional<wire::Hash32> hash;
        try {
            // The fields before the transactions are all a header needs.
            const EncodedBlockHeader header = node.getBlockHeaderByIndex(static_cast<int>(height));
            entry.powHeader = header.powHeader();
            entry.nonce = header.block.nonce;
            hash = wire::decodeHash32(header.block.hash);
        } catch (const std::exception&) {
            break;
        }
        if (entry.powHeader.size() > wire::kMaxPowHeaderBytes || !hash) break;
        entry.hash = *hash;
        entries.push_back(std::move(entry));
    }
    sendBinaryMessage(fd, MessageType::HEADERS, wire::encodeHeaders(entries));
    netLog("[SPV] Sent " + std::to_string(entries.size()) + " block headers to " + key);
}

void OrvaneNode::handleGetMerkleProof(int fd, const std::string& key, const std::string& payload) {
    const std::optional<wire::MerkleProofRequest> request = wire::parseMerkleProofRequest(payload);
    if (!request) return;
    try {
        const Block block = node.getBlockByTxId(request->txid);
        if (block.hash != request->blockHash) {
            netLog("[SPV] Transaction/block mismatch requested by " + key);
            return;
        }
        const wire::MerkleProofAnswer proof{block.index, block.getMerkleRoot(),
                                            block.generateMerkleProof(request->txid)};
        sendBinaryMessage(fd, MessageType::MERKLE_PROOF, wire::encodeMerkleProof(proof));
        netLog("[SPV] Sent Merkle proof (" + std::to_string(proof.steps.size()) + " levels) for TX " +
               printableLogText(request->txid.substr(0, 16)) + "... to " + key);
    } catch (const std::exception& error) {
        netLog(std::string("[SPV] Merkle proof error: ") + printableLogText(error.what()));
    }
}

void OrvaneNode::handleGetTxStatus(int fd, const std::string& /*key*/, const std::string& payload) {
    const std::optional<std::string> txid = wire::parseTxStatusRequest(payload);
    if (!txid) {
        sendBinaryMessage(fd, MessageType::REQUEST_ERROR, "Invalid transaction id");
        return;
    }
    wire::TxStatusAnswer status;
    status.tipHeight = std::max(0, node.getChainSize() - 1);
    try {
        const Block block = node.getBlockByTxId(*txid);
        if (const std::optional<wire::Hash32> hash = wire::decodeHash32(block.hash)) {
            status.found = true;
            status.blockHeight = std::max(0, block.index);
            status.blockHash = *hash;
        }
    } catch (const std::exception&) {
        // Not in a stored block: the answer says so.
    }
    sendBinaryMessage(fd, MessageType::TX_STATUS, wire::encodeTxStatus(status));
}
