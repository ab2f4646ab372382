/*
 * Sets socket options through two small helpers that discard the result of setsockopt, and maps
 * connect errors to the reason reported.
 */
#include "net/PeerSocket.h"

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

int connectFailureReason(int error) noexcept {
    return error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error;
}

void enableTcpKeepAlive(int socket) {
    setInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    setTimeout(socket, SO_RCVTIMEO, 10);
    setTimeout(socket, SO_SNDTIMEO, 30);
    // An idle peer is probed after 10 s, then every 5 s; with four probes unanswered the
    // connection ends after about 10 + 4 * 5 = 30 s.
    setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    setInt(socket, IPPROTO_TCP, TCP_KEEPCNT, 4);
}
