// The three frame writers: by socket through its send gate, by socket with
// a pass of the gate already held, and by peer key through the connection
// tables. Every frame is written by a deadline of its size.
#include <sys/socket.h>

#include <limits>

#include "net/wire/FrameHead.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/logging/PeerLog.h"
#include "net/PeerKeys.h"
#include "net/io/SocketIO.h"

using orvane::net::sendAll;
using orvane::net::encodeFrameHead;
using orvane::net::FrameHeadBytes;
using orvane::net::kFrameHeadSize;
using orvane::net::logServedPeerLine;
using orvane::net::PeerLine;

bool OrvaneNode::sendBinaryMessage(int socket, MessageType type, const std::string& payload) {
    const SendGates::Pass pass = sendGates.enter(socket);
    if (!pass) {
        // The number was closed while this frame waited: it is no longer the socket meant.
        netLog("[ERROR sendBinaryMessage] Failed to send message on socket " + std::to_string(socket));
        return false;
    }
    return sendBinaryMessageUnlocked(socket, type, payload);
}

bool OrvaneNode::sendBinaryMessageUnlocked(int socket, MessageType type, const std::string& payload) {
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        netLog("[ERROR sendBinaryMessage] Refusing an unrepresentable payload size.");
        return false;
    }
    const FrameHeadBytes head = encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
    const char* headBytes = reinterpret_cast<const char*>(head.data());
    // One deadline for the whole frame: a peer that reads a little now and
    // then cannot hold the socket's gate, and what its answer holds, longer.
    const NetTime deadline = orvane::net::writeDeadline(kFrameHeadSize + payload.size());
    // Magic, type, length and payload go out as four writes straight from
    // their buffers; the payload is never copied into a frame buffer.
    const bool written = sendAll(socket, headBytes, 4, deadline) != -1 &&
                         sendAll(socket, headBytes + 4, 1, deadline) != -1 &&
                         sendAll(socket, headBytes + 5, 4, deadline) != -1 &&
                         sendAll(socket, payload.data(), static_cast<int>(payload.size()), deadline) != -1;
    if (!written) {
        netLog("[ERROR sendBinaryMessage] Failed to send message on socket " + std::to_string(socket));
        return false;
    }
    // On a connection thread the peer chooses how often this line comes (each
    // ping it sends is answered), so it is charged to that peer there.
    logServedPeerLine(PeerLine::Answer, "[DEBUG sendBinaryMessage] Sent message type " + std::to_string(toByte(type)) +
                                            " with size " + std::to_string(payload.size()) + " on socket " +
                                            std::to_string(socket));
    return true;
}

bool OrvaneNode::sendBinaryMessage(const std::string& peerKey, MessageType type, const std::string& payload) {
    const std::string ip = keyToIp(peerKey);
    if (node.isBanned(ip)) {
        netLog("[WARN sendBinaryMessage] Not sending to banned IP: " + ip);
        return false;
    }

    std::string mapKey;
    int socket = -1;
    {
        std::lock_guard lock(connectionsMutex);
        if (const auto exact = peerSockets.find(peerKey); exact != peerSockets.end() && exact->second != -1) {
            mapKey = exact->first;
            socket = exact->second;
        } else {
            for (const auto& [key, candidate] : peerSockets) {
                if (candidate != -1 && keyToIp(key) == ip) {
                    mapKey = key;
                    socket = candidate;
                    break;
                }
            }
        }
    }
    if (socket == -1) {
        netLog("[WARN sendBinaryMessage] No active connection for '" + peerKey + "' (exact key or normalized IP).");
        return false;
    }

    const auto stillMapped = [this, &mapKey, socket] {
        const auto entry = peerSockets.find(mapKey);
        return entry != peerSockets.end() && entry->second == socket;
    };
    // The connection's own thread may be writing a long answer to its peer:
    // this frame then goes without, rather than holding up the caller (a
    // broadcast, a probe) behind one peer.
    const SendGates::Pass pass = sendGates.enterWithin(socket, kBusyPeerWait);
    if (pass.entry() == SendGates::Entry::Busy) {
        netLog("[WARN sendBinaryMessage] Skipped type " + std::to_string(toByte(type)) + " to '" + mapKey +
               "': its connection is busy with another frame.");
        return false;
    }
    if (!pass) return false;
    {
        std::lock_guard lock(connectionsMutex);
        if (!stillMapped()) return false;
    }
    if (sendBinaryMessageUnlocked(socket, type, payload)) {
        logServedPeerLine(PeerLine::Answer, "[DEBUG sendBinaryMessage] Sent type " + std::to_string(toByte(type)) +
                                                " size " + std::to_string(payload.size()) + " to " + mapKey);
        return true;
    }
    netLog("[ERROR sendBinaryMessage] Send failed to '" + peerKey + "' (mapKey='" + mapKey +
           "'). Shutting down socket.");
    std::lock_guard lock(connectionsMutex);
    // Only a socket still registered under the key is ours to shut: a closed
    // number may already belong to a new connection.
    if (stillMapped()) ::shutdown(socket, SHUT_RDWR);
    return false;
}
