/*
 * Builds frames as raw bytes and moves them over a plain socket, using none of the node's own
 * framing code. Both writers loop until the last byte is accepted, and both readers loop until the
 * count is complete or the deadline passes. readFrame is built on read, taking first the fixed
 * head and then the payload length found in it. Reading consumes the stream, so calls must follow
 * the order in which the node writes.
 */
#include "raw_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane::test {

namespace {

// The highest byte goes first: 0x4F525641 is appended as 4F 52 56 41.
void appendBE32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t readBE32(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0xF0 would otherwise be
    // widened with ones and overwrite the bytes already shifted in.
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

}  // namespace

std::string frameHeadBytes(uint8_t type, uint32_t length, uint32_t magic) {
    std::string head;
    appendBE32(head, magic);
    head.push_back(static_cast<char>(type));
    appendBE32(head, length);
    return head;
}

std::string frameBytes(uint8_t type, const std::string& payload) {
    return frameHeadBytes(type, static_cast<uint32_t>(payload.size())) + payload;
}

void RawPeer::send(const std::string& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // end the whole test process.
        const ssize_t result = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        // A failed ASSERT leaves this function only, so the calling test goes on unless it checks
        // for the failure.
        ASSERT_GT(result, 0) << "the raw peer could not write";
        sent += static_cast<size_t>(result);
    }
}

bool RawPeer::sendUnlessClosed(const std::string& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
        EXPECT_GT(result, 0) << "the raw peer could not write";
        if (result <= 0) return false;
        sent += static_cast<size_t>(result);
    }
    return true;
}

std::optional<std::string> RawPeer::read(size_t count, std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        // Recomputed on each pass, so bytes trickling in cannot extend the deadline. Less than a
        // whole millisecond left rounds down to zero and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t result = ::recv(fd_, bytes.data() + got, count - got, 0);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return std::nullopt;
        got += static_cast<size_t>(result);
    }
    return bytes;
}

std::optional<ReceivedFrame> RawPeer::readFrame(std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const auto left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // Nine bytes are 4 of magic, 1 of type and 4 of length, hence the offsets 0, 4 and 5 below.
    const auto head = read(9, within);
    if (!head) return std::nullopt;
    ReceivedFrame frame;
    frame.magic = readBE32(*head, 0);
    frame.type = static_cast<uint8_t>((*head)[4]);
    const uint32_t length = readBE32(*head, 5);
    if (length > 0) {
        // The payload gets what the head left of the time, so `within` bounds the whole frame.
        auto payload = read(length, left());
        if (!payload) return std::nullopt;
        frame.payload = std::move(*payload);
    }
    return frame;
}

bool RawPeer::sawClose(std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    char byte = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Unread data is thrown away one byte per pass until the end of the stream shows, so no
        // frame can be read reliably after this call.
        const ssize_t result = ::recv(fd_, &byte, 1, 0);
        if (result == 0) return true;
        if (result < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
    return false;
}

}  // namespace orvane::test
