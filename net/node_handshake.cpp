// The handshake: this node's text, the check of a peer's text, the peer list
// that follows a completed handshake, and the one-shot request socket that
// performs the handshake before a single request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/FrameReader.h"
#include "net/HandshakeText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/PeerSocket.h"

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

// Connects `fd` to `ip` at `port`; false, with errno saying why, when the
// address does not convert or the connect fails.
bool connectTo(int fd, const std::string& ip, bool ipv6, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool converted = false;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        converted = ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1;
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<uint16_t>(port));
        converted = ::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr) == 1;
        length = sizeof in4;
    }
    if (!converted) {
        errno = EINVAL;
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    errno = connectFailureReason(errno);
    return false;
}

// The reason a one-shot handshake failed, for the caller's failure line: the
// peer never answered, went away, or answered with anything but an accepted
// HELLO_ACK.
int handshakeFailureReason(int readResult) {
    if (readResult == -2) return ETIMEDOUT;
    if (readResult == 0) return ECONNRESET;
    return EPROTO;
}

// connectVerifiedRequestSocket with the reason of a failure in `reason`.
int openVerifiedRequestSocket(OrvaneNode& net, const std::string& peerKey, int timeoutSeconds, int& reason) {
    const std::string ip = keyToIp(peerKey);
    if (ip.empty()) {
        reason = EINVAL;
        return -1;
    }
    const bool ipv6 = ip.find(':') != std::string::npos;
    // Recorded, so that a stop shuts it down instead of waiting out its time-outs.
    PendingSocket socket(net, net.openRequestSocket(ipv6 ? AF_INET6 : AF_INET));
    if (socket.fd() < 0) {
        reason = errno;
        return -1;
    }
    setSocketTimeouts(socket.fd(), timeoutSeconds);
    // Every node listens on the same port; the port in a key is the one the
    // peer happened to dial from.
    if (!connectTo(socket.fd(), ip, ipv6, net.port)) {
        reason = errno;
        return -1;
    }
    if (!net.sendBinaryMessage(socket.fd(), MessageType::HELLO, net.myHandshakePayload())) {
        reason = EPIPE;
        return -1;
    }
    MessageType type{};
    std::string payload;
    orvane::net::InboundPayloadReservation reservation;
    const int result = orvane::net::receiveFullMessage(socket.fd(), type, payload, reservation, false, true);
    reservation.release();
    if (result != 1 || type != MessageType::HELLO_ACK || !net.processHandshake(payload, peerKey, true, false)) {
        netLog("[CONSENSUS REJECT] One-shot request handshake failed for " + peerKey + ".");
        reason = handshakeFailureReason(result);
        return -1;
    }
    return socket.release();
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
    int reason = 0;
    const int socket = openVerifiedRequestSocket(*this, peerKey, timeoutSeconds, reason);
    // Set last, after every close and log line of the failure: the callers report it.
    if (socket < 0) errno = reason;
    return socket;
}

