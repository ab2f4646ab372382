// Sockets for network tests: an owning socket handle and a connected pair of
// TCP sockets over 127.0.0.1, so that frames cross a real kernel socket and
// never leave the host.
#pragma once

#include <chrono>
#include <utility>

namespace orvane::test {

// Closes its descriptor when destroyed.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(int fd) noexcept : fd_(fd) {}
    ~OwnedSocket() { reset(); }
    OwnedSocket(OwnedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    void reset() noexcept;
    // Hands the descriptor to a new owner (a connection thread that closes it).
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Two ends of one TCP connection on the loopback interface.
struct LoopbackPair {
    OwnedSocket near;  // the side under test
    OwnedSocket far;   // the side the test plays the peer on
};

// A fresh connected pair; fails the test (and returns closed sockets) when the host refuses.
[[nodiscard]] LoopbackPair makeLoopbackPair();

// The receive and send time-outs of a socket, as a peer socket has them.
void setReceiveTimeout(int fd, std::chrono::milliseconds timeout);
void setSendTimeout(int fd, std::chrono::milliseconds timeout);
// Shrinks the kernel buffers so that a peer that stops reading fills them quickly.
void setSmallBuffers(int fd);

}  // namespace orvane::test
