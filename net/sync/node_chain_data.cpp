// The small chain-data messages: keep-alive with its round-trip time, the
// tip report with the ChainGuard checkpoint answer, and block rejections.
#include <chrono>
#include <sstream>

#include "net/wire/ChainDataWire.h"
#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/logging/PeerLog.h"

namespace {

using orvane::net::logServedPeerLine;
using orvane::net::PeerLine;

// A checkpoint goes to one connection at most this often.
constexpr std::chrono::seconds kCheckpointInterval{30};
constexpr size_t kLoggedHashPrefix = 8;

std::string defaultFormatted(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

void OrvaneNode::handlePing(int fd, const std::string& key) {
    // A peer chooses how often it pings: the line is charged to it.
    logServedPeerLine(PeerLine::Answer, "[INFO handleClient] Received PING from " + key + ". Sending ACK.");
    sendBinaryMessage(fd, MessageType::PING_ACK, std::string());
}

void OrvaneNode::handlePingAck(const std::string& key) {
    const NetTime now = netSteadyNow();
    NetTime sentAt;
    {
        std::lock_guard lock(pingMutex);
        const auto entry = pingSentAt.find(key);
        if (entry == pingSentAt.end()) return;
        sentAt = entry->second;
        pingSentAt.erase(entry);
    }
    const double sample =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt).count()) / 1000.0;
    {
        std::unique_lock lock(peerRuntimeMutex);
        PeerRuntimeInfo& info = peerRuntime[key];
        info.latencyMs = info.latencyMs == 0.0 ? sample : 0.3 * sample + 0.7 * info.latencyMs;
        info.lastPong = now;
    }
    netLog("[PING] Latency for " + key + ": " + defaultFormatted(sample) + " ms");
}

void OrvaneNode::handleGetLatestBlockInfo(int fd, const std::string& key, bool verified, NetTime& lastCheckpointSent,
                                          const std::string& payload) {
    const ChainDisplaySnapshot tip = node.getChainDisplaySnapshot();
    // An empty chain is reported as -1 with no hash, whatever the snapshot's text.
    const std::string hash = tip.height < 0 ? std::string() : tip.tipHash;
    std::string reply = orvane::net::serializeLatestBlockInfo(tip.height, hash);
    if (node.chainGuard && tip.height >= 0 && verified && node.chainGuard->status().ready &&
        payload == ChainGuardNeural::requestTag()) {
        const NetTime now = netSteadyNow();
        if (now - lastCheckpointSent >= kCheckpointInterval) {
            lastCheckpointSent = now;
            reply = orvane::net::appendCheckpoint(std::move(reply), node.chainGuard->checkpoint());
        }
    }
    sendBinaryMessage(fd, MessageType::LATEST_BLOCK_INFO_RESPONSE, reply);
    logServedPeerLine(PeerLine::Answer,
                      "[INFO handleClient] Sent LATEST_BLOCK_INFO_RESPONSE (idx=" + std::to_string(tip.height) +
                          ", hash=" + hash.substr(0, kLoggedHashPrefix) + ") to " + key);
}

void OrvaneNode::handleRejectBlock(const std::string& key, const std::string& payload) {
    netLog("[INFO handleClient] Received REJECT_BLOCK from " + key + ". Reason: " + printableLogText(payload));
}
