/*
 * Sets socket options and builds the address a connect takes. The options go through two small
 * helpers that drop the result of setsockopt, so a caller is not told when one is refused.
 * enableTcpKeepAlive sets the send time-out too, so setSendTimeout must come after it to last.
 */
#include "net/io/PeerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

void setInt(int socket, int level, int option, int value) {
    (void)::setsockopt(socket, level, option, &value, sizeof value);
}

void setTimeout(int socket, int option, int seconds) {
    timeval value{};
    value.tv_sec = seconds;
    (void)::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

void enableTcpNoDelay(int socket) { setInt(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

void setSendTimeout(int socket, int seconds) { setTimeout(socket, SO_SNDTIMEO, seconds); }

int connectFailureReason(int error) noexcept {
    return error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error;
}

void enableTcpKeepAlive(int socket) {
    setInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    setTimeout(socket, SO_RCVTIMEO, 10);
    setTimeout(socket, SO_SNDTIMEO, 30);
    // A dead peer on an idle connection is found after 10 s of silence and four unanswered probes
    // 5 s apart: 10 + 4 * 5 = 30 s.
    setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    setInt(socket, IPPROTO_TCP, TCP_KEEPCNT, 4);
}

std::optional<PeerSocketAddress> peerSocketAddress(const std::string& ip, bool ipv6, int port) {
    PeerSocketAddress address;
    bool converted = false;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        // inet_pton gives 1 just for valid text of the family; a host name or malformed text gives
        // 0 and ends in nullopt below.
        converted = ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1;
        address.length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<uint16_t>(port));
        converted = ::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr) == 1;
        address.length = sizeof in4;
    }
    if (!converted) return std::nullopt;
    return address;
}
