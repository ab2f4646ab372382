// Peer heights: the tip height each connected peer last reported, the best
// of them, and the probe that asks every connected IP for its tip.
#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "net/sync/DeliveringPeer.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/logging/PeerLog.h"

namespace {

using orvane::net::logServedPeerLine;
using orvane::net::PeerLine;

constexpr std::chrono::seconds kHeightProbeInterval{2};

}  // namespace

int32_t OrvaneNode::bestPeerHeight() const {
    // Only the peer that delivers the blocks can tell the node it is still
    // catching up: a height some other peer merely claims (any number fits
    // in a HELLO) would otherwise keep the node from announcing any block,
    // its own ones among them, for as long as that peer stays.
    const std::string* deliveringPeer = DeliveringPeerScope::current(*this);
    return deliveringPeer == nullptr ? -1 : getPeerHeight(*deliveringPeer);
}

void OrvaneNode::notePeerHeight(const std::string& peerKey, int32_t height) {
    if (height < 0) return;
    {
        std::lock_guard lock(heightsMutex);
        int32_t& stored = peerHeights[peerKey];  // a new peer's previous height counts as 0
        const int32_t old = stored;
        stored = height;
        if (height != old) {
            logServedPeerLine(PeerLine::Answer, "[SYNC] Peer " + peerKey + " height: " + std::to_string(old) + " -> " +
                                                    std::to_string(height));
        }
    }
    recalculateBestHeight();
}

void OrvaneNode::noteDeliveredBlock(const std::string& peerKey, int32_t height) {
    {
        std::lock_guard lock(heightsMutex);
        const auto [entry, added] = deliveredHeights.try_emplace(peerKey, height);
        if (!added) entry->second = std::max(entry->second, height);
    }
    // What keeps an inbound peer that serves the chain its place.
    std::lock_guard lock(connectionsMutex);
    if (const auto info = connectionInfo.find(peerKey); info != connectionInfo.end()) {
        info->second.lastDelivery = netSteadyNow();
    }
}

void OrvaneNode::removePeerHeight(const std::string& peerKey) {
    {
        std::lock_guard lock(heightsMutex);
        peerHeights.erase(peerKey);
        deliveredHeights.erase(peerKey);
        logServedPeerLine(PeerLine::Connection, "[SYNC] Removed peer " + peerKey + " height from tracking");
    }
    recalculateBestHeight();
}

void OrvaneNode::recalculateBestHeight() {
    std::lock_guard lock(heightsMutex);
    int32_t best = -1;
    for (const auto& [key, height] : peerHeights) best = std::max(best, height);
    const int32_t previous = bestNetworkHeight.exchange(best);
    if (previous != best) {
        logServedPeerLine(PeerLine::Answer, "[SYNC STATUS] Best live peer height: " + std::to_string(previous) +
                                                " -> " + std::to_string(best) + " (from " +
                                                std::to_string(peerHeights.size()) + " peers)");
    }
}

int32_t OrvaneNode::getPeerHeight(const std::string& peerKey) const {
    std::lock_guard lock(heightsMutex);
    const auto found = peerHeights.find(peerKey);
    return found == peerHeights.end() ? -1 : found->second;
}

int32_t OrvaneNode::backedPeerHeight(int32_t localTip) const {
    // A height is only a number a peer wrote. The peer whose block is our
    // tip (or beyond it) has shown that it follows the chain at least that
    // far, so its claim may tell the node that it is behind; any other
    // claim, 2147483647 in a HELLO for one, tells nothing.
    std::lock_guard lock(heightsMutex);
    int32_t best = -1;
    for (const auto& [key, delivered] : deliveredHeights) {
        if (delivered < localTip) continue;
        if (const auto claimed = peerHeights.find(key); claimed != peerHeights.end()) {
            best = std::max(best, claimed->second);
        }
    }
    return best;
}

void OrvaneNode::probeLatestHeights() {
    {
        std::lock_guard lock(probeMutex);
        const NetTime now = netSteadyNow();
        if (lastHeightProbe && now - *lastHeightProbe < kHeightProbeInterval) return;
        lastHeightProbe = now;
    }
    std::set<std::string> ips;
    {
        std::lock_guard lock(connectionsMutex);
        for (const auto& [key, socket] : peerSockets) {
            if (socket != -1) ips.insert(keyToIp(key));
        }
    }
    if (ips.empty()) return;
    netLog("[SYNC BARRIER] Probing latest block heights from " + std::to_string(ips.size()) +
           " unique IP addresses...");
    for (const std::string& ip : ips) {
        try {
            std::string via;
            {
                std::lock_guard lock(connectionsMutex);
                for (const auto& [key, socket] : peerSockets) {
                    if (socket != -1 && keyToIp(key) == ip) {
                        via = key;
                        break;
                    }
                }
            }
            if (!via.empty() && sendBinaryMessage(via, MessageType::GET_LATEST_BLOCK_INFO, std::string())) {
                netLog("[SYNC BARRIER] Sent latest height probe to IP " + ip + " (via " + via + ")");
            }
        } catch (const std::exception& error) {
            netLog("[ERROR probeLatestHeights] Failed to probe IP " + ip + ": " + error.what());
        }
    }
    netLog("[SYNC BARRIER] Latest height probe requests sent to " + std::to_string(ips.size()) + " unique peers");
}
