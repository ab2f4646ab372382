// The writer of the frames the node volunteers to every peer in turn: a peer
// that cannot take the frame now is passed by, so that one broadcast costs a
// bounded time however many of its peers do not read.
#include <sys/socket.h>

#include <limits>

#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/logging/PeerLog.h"
#include "net/PeerKeys.h"
#include "net/io/FrameOffer.h"
#include "net/wire/FrameHead.h"

using orvane::net::FrameOffer;
using orvane::net::PeerLine;

bool OrvaneNode::offerFrame(const std::string& peerKey, MessageType type, const std::string& payload,
                            NetTime finishBy) {
    const std::string ip = keyToIp(peerKey);
    if (node.isBanned(ip)) {
        netLog("[WARN sendBinaryMessage] Not sending to banned IP: " + ip);
        return false;
    }
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        netLog("[ERROR sendBinaryMessage] Refusing an unrepresentable payload size.");
        return false;
    }
    int socket = -1;
    {
        std::lock_guard lock(connectionsMutex);
        const auto entry = peerSockets.find(peerKey);
        if (entry != peerSockets.end()) socket = entry->second;
    }
    // The connection ended since the recipients were listed.
    if (socket == -1) return false;
    const auto stillMapped = [this, &peerKey, socket] {
        const auto entry = peerSockets.find(peerKey);
        return entry != peerSockets.end() && entry->second == socket;
    };

    const SendGates::Pass pass = sendGates.enterWithin(socket, std::chrono::milliseconds(0));
    if (pass.entry() == SendGates::Entry::Busy) {
        logFromPeer(PeerLine::Answer, ip,
                    "[WARN sendBinaryMessage] Skipped type " + std::to_string(toByte(type)) + " to '" + peerKey +
                        "': its connection is busy with another frame.");
        return false;
    }
    if (!pass) return false;
    {
        std::lock_guard lock(connectionsMutex);
        if (!stillMapped()) return false;
    }
    const orvane::net::FrameHeadBytes head = orvane::net::encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
    const std::string_view headBytes(reinterpret_cast<const char*>(head.data()), head.size());
    switch (orvane::net::offerFrameNow(socket, headBytes, payload, finishBy)) {
        case FrameOffer::Sent:
            orvane::net::logServedPeerLine(PeerLine::Answer, "[DEBUG sendBinaryMessage] Sent type " +
                                                                 std::to_string(toByte(type)) + " size " +
                                                                 std::to_string(payload.size()) + " to " + peerKey);
            return true;
        case FrameOffer::NoRoom:
            // Nothing went out and the stream is whole: the peer keeps its
            // connection and misses this frame (a later tip report or probe
            // tells it what it missed).
            logFromPeer(PeerLine::Answer, ip,
                        "[WARN sendBinaryMessage] Skipped type " + std::to_string(toByte(type)) + " to '" + peerKey +
                            "': it has not read the frames sent before.");
            return false;
        case FrameOffer::Failed:
            break;
    }
    netLog("[ERROR sendBinaryMessage] Send failed to '" + peerKey + "' (mapKey='" + peerKey +
           "'). Shutting down socket.");
    std::lock_guard lock(connectionsMutex);
    // Only a socket still registered under the key is ours to shut: a closed
    // number may already belong to a new connection.
    if (stillMapped()) ::shutdown(socket, SHUT_RDWR);
    return false;
}
