// What the node volunteers to its peers: accepted blocks, transactions for
// immediate relay, pings, and the tip for peers that are behind.
#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "net/wire/ChainDataWire.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"

namespace {

// Peers compare and store hashes as lower-case hex; an announcement in any
// other form would name a block they can never match.
bool isLowerHexHash(const std::string& hash) {
    return hash.size() == 64 &&
           std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr size_t kMaxBehindOffers = 3;
constexpr int32_t kBehindDistance = 10;

}  // namespace

void OrvaneNode::broadcastNewBlock(const Block& block) {
    if (!isLowerHexHash(block.hash)) {
        netLog("[BLOCK BROADCAST] Refusing block #" + std::to_string(block.index) + " with a malformed hash.");
        return;
    }
    const std::string payload = std::string(1, '\x01') + block.hash;
    const std::vector<std::string> peers = getConnectedPeers();
    // This runs on the thread that accepted the block: a peer that does not
    // read is passed by rather than waited for, and every peer of the round
    // shares one bound for finishing a frame its socket took in part.
    const NetTime finishBy = netSteadyNow() + kBroadcastFinishTime;
    size_t successes = 0;
    for (const std::string& key : peers) {
        if (offerFrame(key, MessageType::INV, payload, finishBy)) ++successes;
    }
    netLog("[BLOCK BROADCAST] Announced accepted block #" + std::to_string(block.index) + " (" +
           block.hash.substr(0, 16) + "...) to " + std::to_string(successes) + "/" + std::to_string(peers.size()) +
           " peers; full data will be served on GET_DATA.");
}

std::string OrvaneNode::transactionPayload(const Transaction& tx) {
    std::ostringstream out(std::ios::binary);
    tx.serialize(out);
    return std::move(out).str();
}

void OrvaneNode::broadcastNewTransaction(const Transaction& tx) {
    const std::string payload = transactionPayload(tx);
    const std::vector<std::string> peers = getConnectedPeers();
    if (peers.empty()) return;
    const NetTime finishBy = netSteadyNow() + kBroadcastFinishTime;
    for (const std::string& key : peers) (void)offerFrame(key, MessageType::TRANSACTION, payload, finishBy);
    netLog("[P2P] Broadcasted TRANSACTION to " + std::to_string(peers.size()) + " peers (" +
           std::to_string(payload.size()) + " bytes)");
}

void OrvaneNode::pingAllPeers() {
    const NetTime finishBy = netSteadyNow() + kBroadcastFinishTime;
    for (const std::string& key : getConnectedPeers()) {
        {
            std::lock_guard lock(pingMutex);
            pingSentAt[key] = netSteadyNow();
        }
        (void)offerFrame(key, MessageType::PING, "", finishBy);
    }
}

bool OrvaneNode::amITheBestPeer() const {
    const int32_t tip = node.getChainSize() - 1;
    const int32_t best = backedPeerHeight(tip);
    size_t registered = 0;
    {
        std::lock_guard lock(connectionsMutex);
        registered = peerSockets.size();
    }
    if (registered == 0) {
        netLog("[BEST PEER] Cannot determine best peer status (0 peers connected, height=" + std::to_string(tip) +
               ")");
        return false;
    }
    if (tip < best) return false;
    netLog("[BEST PEER] I am the best peer (height=" + std::to_string(tip) + ", network=" + std::to_string(best) +
           ", peers=" + std::to_string(registered) + ")");
    return true;
}

void OrvaneNode::broadcastLatestBlockToPeers() {
    try {
        if (node.getChainSize() == 0) return;
        const Block tip = node.getLatestBlock();
        netLog("[BEST PEER] Broadcasting latest block #" + std::to_string(tip.index) +
               " to maintain network consensus");
        const std::vector<std::string> peers = getConnectedPeers();
        if (peers.empty()) {
            netLog("[BEST PEER] No peers to broadcast to");
            return;
        }
        broadcastNewBlock(tip);
        netLog("[BEST PEER] Broadcast completed to " + std::to_string(peers.size()) + " peers");
        offerBlocksToPeersBehind(tip.index);
    } catch (const std::exception& e) {
        netLog(std::string("[ERROR BEST PEER] Failed to broadcast latest block: ") + e.what());
    }
}

void OrvaneNode::offerBlocksToPeersBehind(int32_t height) {
    if (height <= 0) return;
    std::vector<std::pair<std::string, int32_t>> behind;
    {
        std::lock_guard lock(heightsMutex);
        for (const auto& [key, peerHeight] : peerHeights) {
            // 64-bit difference: a peer height far below cannot wrap.
            if (static_cast<int64_t>(height) - peerHeight >= kBehindDistance) behind.emplace_back(key, peerHeight);
        }
    }
    if (behind.empty()) return;
    netLog("[MESH SYNC] " + std::to_string(behind.size()) + " peers are behind, offering blocks...");
    Block tip;
    try {
        tip = node.getLatestBlock();
    } catch (const std::exception& e) {
        netLog(std::string("[MESH SYNC] Could not read the current tip: ") + e.what());
        return;
    }
    if (tip.index != height) return;  // the chain moved: the offer would name a stale tip

    const std::string payload = orvane::net::serializeLatestBlockInfo(height, tip.hash);
    const NetTime finishBy = netSteadyNow() + kBroadcastFinishTime;
    size_t sent = 0;
    for (const auto& [key, peerHeight] : behind) {
        netLog("[MESH SYNC] Peer " + key + " is " + std::to_string(height - peerHeight) +
               " blocks behind (their height: " + std::to_string(peerHeight) + ")");
        if (!offerFrame(key, MessageType::LATEST_BLOCK_INFO_RESPONSE, payload, finishBy)) continue;
        netLog("[MESH SYNC] Sent height update to " + key);
        if (++sent == kMaxBehindOffers) break;
    }
}
