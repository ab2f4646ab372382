// A peer that asked for something and then reads its answer a kibibyte at a
// time with a pause between reads: slow enough that a long frame to it waits
// for as long as its writer lets it, yet never so still that the writer
// takes it for a peer that reads nothing. The reader runs on a thread of its
// own until the peer leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "support/loopback.h"

namespace orvane::test {

class TricklingPeer {
public:
    // Reads at most `share` bytes (1 KiB unless said) per `pause`, through
    // small socket buffers unless `smallBuffers` is false (loopback TCP's
    // window updates then add stalls of their own to the reader's pace).
    explicit TricklingPeer(std::chrono::milliseconds pause = std::chrono::seconds(1), size_t share = 1024,
                           bool smallBuffers = true);
    ~TricklingPeer() { leave(); }
    TricklingPeer(const TricklingPeer&) = delete;
    TricklingPeer& operator=(const TricklingPeer&) = delete;

    // The end the node writes to.
    [[nodiscard]] int nearFd() const { return pair_.near.fd(); }
    // The bytes read so far.
    [[nodiscard]] size_t read() const { return read_; }
    // Whether any byte has come: read, or waiting to be read.
    [[nodiscard]] bool anythingArrived() const;
    // Stops reading and closes the far end, which ends any write to it.
    void leave();

private:
    LoopbackPair pair_ = makeLoopbackPair();
    std::atomic<bool> stop_{false};
    std::atomic<size_t> read_{0};
    std::thread reader_;
};

}  // namespace orvane::test
