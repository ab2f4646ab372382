// The test stand-in for net/NetClock.cpp, linked into every network test in
// its place. Without a VirtualNetClock alive it is the real steady clock and
// a real sleep. While one is alive, time stands still unless a test moves it:
// pauses count and move the clock instead of sleeping, and every read of the
// clock can be made to move it too (a stand-in for a send or receive that
// blocks for its socket time-out).
#pragma once

#include <chrono>
#include <functional>

#include "net/NetClock.h"

namespace orvane::test {

class VirtualNetClock {
public:
    VirtualNetClock();
    ~VirtualNetClock();
    VirtualNetClock(const VirtualNetClock&) = delete;
    VirtualNetClock& operator=(const VirtualNetClock&) = delete;

    void advance(std::chrono::nanoseconds step);
    // Every later read of the clock first moves it by `step`.
    void advanceOnEveryRead(std::chrono::nanoseconds step);
    // Every later pause also sleeps for real this long, so that another thread gets to run.
    void sleepOnPause(std::chrono::microseconds real);
    // Every later pause first runs `action` on the pausing thread (a peer
    // that reads a fixed share of data per pause, for example).
    void onEveryPause(std::function<void()> action);
    // Every later pause sleeps for real as long as it asks and leaves the
    // clock where it is: no deadline or rate window of the code under test
    // ever runs out, however slow the machine, while pauses still pace it.
    void standStillOnPause();
    [[nodiscard]] int pauses() const;
    // How often the clock was read, by any thread, since the object was made.
    [[nodiscard]] int reads() const;
    [[nodiscard]] NetTime now() const;
};

}  // namespace orvane::test
