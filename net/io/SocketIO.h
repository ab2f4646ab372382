// The two blocking loops under every frame: write a whole buffer, read a
// whole buffer before a deadline. They retry short pauses of a slow peer and
// give up on one that makes no progress. No state of their own; the clock
// and the pause come from NetClock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/NetClock.h"

namespace orvane::net {

// When a write of `bytes` bytes begun now must be over: a base of 5 s plus
// the bytes at 64 KiB/s. However steadily a slower peer reads, it cannot
// hold a writer, or what the writer holds, longer than that.
[[nodiscard]] NetTime writeDeadline(size_t bytes);

// Writes all `len` bytes before `deadline`, never waiting inside the kernel.
// Returns `len`; 0 when `len` <= 0 or the system reports that nothing was
// written; -1 on an error, at the deadline, after 300 pauses in a row
// without progress, or when 5 s pass without 5 s worth of bytes at the
// minimum rate (320 KiB) or the rest of the write going out.
[[nodiscard]] int sendAll(int fd, const char* data, int len, const NetTime& deadline);
// The same with the deadline of `len` bytes begun now.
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
