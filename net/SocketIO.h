// The two blocking loops under every frame: write a whole buffer, read a
// whole buffer before a deadline. They retry short pauses of a slow peer and
// give up on one that makes no progress. No state of their own; the clock
// and the pause come from NetClock.
#pragma once

#include <cstdint>
#include <optional>

#include "net/NetClock.h"

namespace orvane::net {

// Writes all `len` bytes. Returns `len`; 0 when `len` <= 0 or the system
// reports that nothing was written; -1 on an error, after 300 retries in a
// row without progress, or after 60 s without progress.
[[nodiscard]] int sendAll(int fd, const char* data, int len);

// Reads exactly `size` bytes before `deadline`. Returns `size`; 0 when
// `size` <= 0 or the peer closed; -1 on an error, the deadline or 120 retries
// in a row mid-transfer; -2 when the socket's receive time-out (or a signal)
// came before the first byte of this call.
[[nodiscard]] int receiveAll(int fd, char* data, int size, const NetTime& deadline);

// How far one transfer that spans several receive calls has come: a call
// that continues a started transfer never answers -2 and keeps counting the
// same run of retries. With a stall limit set, the transfer also fails once
// that long passes without `progressBytes` more bytes (or the rest of it)
// arriving, so that a trickle of single bytes cannot keep it open.
struct ReceiveProgress {
    bool started = false;
    int retries = 0;
    std::chrono::nanoseconds stallLimit{0};  // zero: no such limit
    uint64_t progressBytes = 0;
    std::optional<NetTime> measuredSince;    // set at the first look at the clock
    uint64_t sinceMeasure = 0;               // bytes since measuredSince
    bool restartMeasure = false;             // enough arrived; the next look starts a new measure
};

// receiveAll for one piece of a longer transfer; also -1 at its stall limit.
[[nodiscard]] int receiveAllContinued(int fd, char* data, int size, const NetTime& deadline, ReceiveProgress& progress);

}  // namespace orvane::net
