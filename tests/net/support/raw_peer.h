// The far side of a loopback connection played by hand: it writes frames
// built byte by byte (so a test can send a wrong magic, a type the protocol
// lacks or a length it never delivers) and reads what the node wrote, each
// read bounded by a deadline so that a node that writes nothing fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "loopback.h"

namespace orvane::test {

// The head of a frame as bytes: magic, type, big-endian length.
[[nodiscard]] std::string frameHeadBytes(uint8_t type, uint32_t length, uint32_t magic = 0x4F525641);
// A whole frame: head and payload.
[[nodiscard]] std::string frameBytes(uint8_t type, const std::string& payload);

struct ReceivedFrame {
    uint32_t magic = 0;
    uint8_t type = 0;
    std::string payload;
};

class RawPeer {
public:
    explicit RawPeer(int fd) noexcept : fd_(fd) {}

    // Writes every byte; fails the test when the socket refuses.
    void send(const std::string& bytes) const;
    void sendFrame(uint8_t type, const std::string& payload) const { send(frameBytes(type, payload)); }
    // Writes every byte unless the node has hung up meanwhile (false then):
    // for an answer that a node may rightly stop waiting for.
    [[nodiscard]] bool sendUnlessClosed(const std::string& bytes) const;

    // Exactly `count` bytes, or nullopt when the deadline passes or the node closes first.
    [[nodiscard]] std::optional<std::string> read(size_t count, std::chrono::milliseconds within) const;
    // One frame as the node wrote it, or nullopt as above.
    [[nodiscard]] std::optional<ReceivedFrame> readFrame(std::chrono::milliseconds within) const;
    // Whether the node closed or shut down its side within the time.
    [[nodiscard]] bool sawClose(std::chrono::milliseconds within) const;
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace orvane::test
