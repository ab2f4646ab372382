// The handshake: this node's text, the check of a peer's text, the peer list
// that follows a completed handshake, and the one-shot request socket that
// performs the handshake before a single request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "net/FrameReader.h"
#include "net/HandshakeText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace {

constexpr size_t kPeerListLimit = 20;

// A one-shot socket of the node's record that is closed unless it is handed on.
class PendingSocket {
public:
    PendingSocket(OrvaneNode& owner, int fd) noexcept : owner_(owner), fd_(fd) {}
    ~PendingSocket() {
        if (fd_ >= 0) owner_.closeRequestSocket(fd_);
    }
    PendingSocket(const PendingSocket&) = delete;
    PendingSocket& operator=(const PendingSocket&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    OrvaneNode& owner_;
    int fd_;
};

void setSocketTimeouts(int fd, int seconds) {
    timeval value{};
    value.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Connects `fd` to `ip` at `port`; false when the address does not convert or the connect fails.
bool connectTo(int fd, const std::string& ip, bool ipv6, int port) {
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr) != 1) return false;
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return false;
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

std::string OrvaneNode::myHandshakePayload() const {
    return buildHandshakeText(node.getMiningAddress(), static_cast<int64_t>(node.getChainSize()) - 1,
                              Block::calculateConsensusHash());
}

bool OrvaneNode::processHandshake(const std::string& text, const std::string& peerKey, bool isAck,
                                  bool noteHeight) {
    const std::string kind = isAck ? "HELLO_ACK" : "HELLO";
    const std::vector<std::string> fields = splitHandshakeFields(text);
    if (fields.size() != 4) {
        netLog("[CONSENSUS REJECT] Peer " + peerKey + " sent " + kind + " without consensus hash!");
        netLog("  Incompatible client version (too old or modified)");
        netLog("  SECURITY: Refusing connection - consensus hash is MANDATORY");
        return false;
    }
    const std::optional<HandshakeFields> parsed = parseHandshakeFields(fields);
    if (!parsed) {
        netLog("[CONSENSUS REJECT] Peer " + peerKey + " sent malformed " + kind + " metadata.");
        return false;
    }
    const std::string ownHash = Block::calculateConsensusHash();
    if (parsed->consensusHash != ownHash) {
        netLog("[CONSENSUS REJECT] Peer " + peerKey + " has different consensus!");
        netLog("  Peer hash:  " + parsed->consensusHash.substr(0, 16) + "...");
        netLog("  Local hash: " + ownHash.substr(0, 16) + "...");
        netLog("  Disconnecting incompatible peer (not banning the IP)");
        return false;
    }
    netLog("[CONSENSUS OK] Peer " + peerKey + " has matching consensus hash");
    if (noteHeight) notePeerHeight(peerKey, parsed->height);
    return true;
}

void OrvaneNode::sendPeerList(int socket) {
    std::string list;
    size_t count = 0;
    for (const std::string& key : getConnectedPeers()) {
        if (count == kPeerListLimit) break;
        const std::string ip = keyToIp(key);
        if (ip.empty()) continue;
        if (count > 0) list += "|";
        list += ip;
        ++count;
    }
    if (list.empty()) return;
    (void)sendBinaryMessage(socket, MessageType::PEER_LIST, list);
    netLog("[PEER EXCHANGE] Sent " + std::to_string(count) + " peers to socket");
}

int OrvaneNode::connectVerifiedRequestSocket(const std::string& peerKey, int timeoutSeconds) {
    const std::string ip = keyToIp(peerKey);
    if (ip.empty()) return -1;
    const bool ipv6 = ip.find(':') != std::string::npos;
    // Recorded, so that a stop shuts it down instead of waiting out its time-outs.
    PendingSocket socket(*this, openRequestSocket(ipv6 ? AF_INET6 : AF_INET));
    if (socket.fd() < 0) return -1;
    setSocketTimeouts(socket.fd(), timeoutSeconds);
    // Every node listens on the same port; the port in a key is the one the
    // peer happened to dial from.
    if (!connectTo(socket.fd(), ip, ipv6, port)) return -1;
    {
        std::lock_guard stripe(sendStripeFor(socket.fd()));
        if (!sendBinaryMessageUnlocked(socket.fd(), MessageType::HELLO, myHandshakePayload())) return -1;
    }
    MessageType type{};
    std::string payload;
    orvane::net::InboundPayloadReservation reservation;
    const int result = orvane::net::receiveFullMessage(socket.fd(), type, payload, reservation, false, true);
    reservation.release();
    if (result != 1 || type != MessageType::HELLO_ACK || !processHandshake(payload, peerKey, true, false)) {
        netLog("[CONSENSUS REJECT] One-shot request handshake failed for " + peerKey + ".");
        return -1;
    }
    return socket.release();
}
