// How many lines one source may put into the log in a period. A peer chooses
// how often it makes the node drop a frame, refuse a connection or answer a
// ping; without a bound each of those lines comes at the peer's pace and the
// log, which sits beside the chain store, fills the disk. A window lets the
// first lines of a period through as they are and counts the rest, so that
// one summary line can say how many were withheld. Pure functions over a
// window the caller owns and locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/NetClock.h"

namespace orvane::net {

// Lines a source may write per period; the rest of the period is counted.
struct LineAllowance {
    uint32_t lines = 0;
    std::chrono::nanoseconds period{0};
};

// One source's period: when it opened, what it let through and withheld.
struct LineWindow {
    std::optional<NetTime> openedAt;  // none before the source's first line
    uint32_t written = 0;
    uint64_t withheld = 0;
};

// What to do with one line.
struct LineVerdict {
    bool write = false;          // the line goes to the log as it is
    uint64_t closedWithheld = 0; // lines withheld in the period this line ended: one summary is due when > 0
};

// Judges one line of the source at `now`: a line in a period over (or the
// first line) opens a new period and reports what the old one withheld; within
// a period the first `allowance.lines` lines are written, the rest counted.
[[nodiscard]] LineVerdict judgeLine(LineWindow& window, NetTime now, const LineAllowance& allowance) noexcept;

// Whether the window's period is over at `now` (a window never opened is over).
[[nodiscard]] bool lineWindowOver(const LineWindow& window, NetTime now, const LineAllowance& allowance) noexcept;

}  // namespace orvane::net
