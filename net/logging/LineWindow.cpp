/*
 * Counts lines in fixed periods that start with a line, not on a clock grid: with a 60 s period
 * opened at 10 s, a line at 70 s opens the next.
 */
#include "net/logging/LineWindow.h"

namespace orvane::net {

bool lineWindowOver(const LineWindow& window, NetTime now, const LineAllowance& allowance) noexcept {
    return !window.openedAt || now - *window.openedAt >= allowance.period;
}

LineVerdict judgeLine(LineWindow& window, NetTime now, const LineAllowance& allowance) noexcept {
    LineVerdict verdict;
    if (lineWindowOver(window, now, allowance)) {
        // Copied out before the reset below zeroes it.
        verdict.closedWithheld = window.withheld;
        window = LineWindow{now, 0, 0};
    }
    if (window.written < allowance.lines) {
        ++window.written;
        verdict.write = true;
    } else {
        ++window.withheld;
    }
    return verdict;
}

}  // namespace orvane::net
