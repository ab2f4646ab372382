// The one-shot request socket: a recorded outbound connection that performs
// the handshake before the single request its caller sends. It sits beside the
// one-shot requests that use it, apart from the dialler and the handshake
// text, so that neither of those calls back into the other.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "net/io/FrameReader.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/io/PeerSocket.h"

namespace {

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
    const std::optional<PeerSocketAddress> address = peerSocketAddress(ip, ipv6, port);
    if (!address) {
        errno = EINVAL;
        return false;
    }
    if (::connect(fd, address->get(), address->length) == 0) return true;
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

int OrvaneNode::connectVerifiedRequestSocket(const std::string& peerKey, int timeoutSeconds) {
    int reason = 0;
    const int socket = openVerifiedRequestSocket(*this, peerKey, timeoutSeconds, reason);
    // Set last, after every close and log line of the failure: the callers report it.
    if (socket < 0) errno = reason;
    return socket;
}

