// The caller's side of a one-shot request socket: the owning handle, the
// request frames written by hand, and the request of one block by height
// with the moment it stops waiting given by the caller, so that an ancestor
// search can bound all of its probes together. Used by the one-shot requests
// of OrvaneNode on the calling thread; the socket belongs to the caller.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "net/wire/MessageType.h"
#include "net/NetClock.h"

class OrvaneNode;

namespace orvane::net {

// A one-shot socket of the node's record (connectVerifiedRequestSocket),
// forgotten and closed through the node when the request ends, on every
// path: the node's stop shuts down every socket it records, and a number
// left there after a plain close may by then belong to another socket.
class OneShotSocket {
public:
    OneShotSocket(OrvaneNode& owner, int fd) noexcept : owner_(owner), fd_(fd) {}
    ~OneShotSocket() { close(); }
    OneShotSocket(const OneShotSocket&) = delete;
    OneShotSocket& operator=(const OneShotSocket&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }
    void close() noexcept;

private:
    OrvaneNode& owner_;
    int fd_;
};

// Writes one request frame as four writes (magic, type, length, payload;
// no payload write for an empty one); false when a write fails.
[[nodiscard]] bool writeRequestFrame(int socket, MessageType type, const std::string& payload);

// Sends GET_BLOCK_BY_INDEX for `height` and returns the one raw block of the
// answer; empty, after one log line naming `peerKey`, on any failure.
[[nodiscard]] std::string requestBlockOnSocketBefore(int socket, const std::string& peerKey, int32_t height,
                                                     const NetTime& deadline);

}  // namespace orvane::net
