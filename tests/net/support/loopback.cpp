/*
 * Makes connected TCP pairs inside one process and tunes sockets for tests of slow or silent
 * peers. A temporary listener takes one connection and closes when makeLoopbackPair() returns,
 * while both ends live on in the pair. The tuning functions take a bare descriptor and leave its
 * ownership with the caller.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvane::test {

void OwnedSocket::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second reset() or the destructor closes nothing, even if the number has
    // been reused.
    fd_ = -1;
}

LoopbackPair makeLoopbackPair() {
    LoopbackPair pair;
    OwnedSocket listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (listener.fd() < 0) {
        ADD_FAILURE() << "socket() failed";
        return pair;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below writes the choice into address, which
    // connect then uses.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.fd(), 1) != 0 ||
        ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return pair;
    }
    OwnedSocket near(::socket(AF_INET, SOCK_STREAM, 0));
    // Connecting before accept works on one thread because the kernel completes the handshake
    // through the listen backlog.
    if (near.fd() < 0 || ::connect(near.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1";
        return pair;
    }
    OwnedSocket far(::accept(listener.fd(), nullptr, nullptr));
    if (far.fd() < 0) {
        ADD_FAILURE() << "accept() failed";
        return pair;
    }
    const int on = 1;
    ::setsockopt(near.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(far.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    pair.near = std::move(near);
    pair.far = std::move(far);
    return pair;
}

namespace {

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    // timeval wants seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us. Zero in
    // both means no time-out.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)), 0);
}

}  // namespace

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) { setTimeout(fd, SO_RCVTIMEO, timeout); }

void setSendTimeout(int fd, std::chrono::milliseconds timeout) { setTimeout(fd, SO_SNDTIMEO, timeout); }

void setSmallBuffers(int fd) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

}  // namespace orvane::test
