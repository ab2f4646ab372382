// The options every peer socket carries, inbound and outbound: no Nagle
// delay, keep-alive probes that find a dead peer within about 30 s, a 10 s
// receive time-out (what lets a connection loop wake on a silent peer) and a
// 30 s send time-out (what bounds a blocking connect). Failures of these
// calls are ignored: a socket without them still works, only less promptly.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

// TCP_NODELAY on.
void enableTcpNoDelay(int socket);

// SO_KEEPALIVE on, receive time-out 10 s, send time-out 30 s, TCP_KEEPIDLE
// 10 s, TCP_KEEPINTVL 5 s, TCP_KEEPCNT 4.
void enableTcpKeepAlive(int socket);

// A send time-out of `seconds` (what bounds a blocking connect) in place of
// the 30 s of enableTcpKeepAlive.
void setSendTimeout(int socket, int seconds);

// The reason to report for a blocking connect that failed with `error`: a
// connect cut short by the socket's send time-out leaves EINPROGRESS (or
// EAGAIN), which is said as the time-out it is.
[[nodiscard]] int connectFailureReason(int error) noexcept;

// A peer's numeric address and the port to reach it at, ready for connect().
struct PeerSocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    [[nodiscard]] const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `ip` (IPv6 text when `ipv6`, else IPv4) at `port`; nothing when the text is
// not a numeric address of that family.
[[nodiscard]] std::optional<PeerSocketAddress> peerSocketAddress(const std::string& ip, bool ipv6, int port);
