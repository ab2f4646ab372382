// The three frame writers: by socket under its send stripe, by socket with
// the stripe already held, and by peer key through the connection tables.
#include <sys/socket.h>

#include <limits>

#include "net/FrameHead.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/SocketIO.h"

using orvane::net::sendAll;

bool OrvaneNode::sendBinaryMessage(int socket, MessageType type, const std::string& payload) {
    std::lock_guard stripe(sendStripeFor(socket));
    return sendBinaryMessageUnlocked(socket, type, payload);
}

bool OrvaneNode::sendBinaryMessageUnlocked(int socket, MessageType type, const std::string& payload) {
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        netLog("[ERROR sendBinaryMessage] Refusing an unrepresentable payload size.");
        return false;
    }
    const FrameHeadBytes head = encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
    const char* headBytes = reinterpret_cast<const char*>(head.data());
    // Magic, type, length and payload go out as four writes straight from
    // their buffers; the payload is never copied into a frame buffer.
    const bool written = sendAll(socket, headBytes, 4) != -1 && sendAll(socket, headBytes + 4, 1) != -1 &&
                         sendAll(socket, headBytes + 5, 4) != -1 &&
                         sendAll(socket, payload.data(), static_cast<int>(payload.size())) != -1;
    if (!written) {
        netLog("[ERROR sendBinaryMessage] Failed to send message on socket " + std::to_string(socket));
        return false;
    }
    netLog("[DEBUG sendBinaryMessage] Sent message type " + std::to_string(toByte(type)) + " with size " +
           std::to_string(payload.size()) + " on socket " + std::to_string(socket));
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
    std::lock_guard stripe(sendStripeFor(socket));
    {
        std::lock_guard lock(connectionsMutex);
        if (!stillMapped()) return false;
    }
    if (sendBinaryMessageUnlocked(socket, type, payload)) {
        netLog("[DEBUG sendBinaryMessage] Sent type " + std::to_string(toByte(type)) + " size " +
               std::to_string(payload.size()) + " to " + mapKey);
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
