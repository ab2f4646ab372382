/*
 * Gives the network code its clock and its pause, switching between real steady time and a time
 * moved by hand. The switch, the virtual time, the pause settings and the counters sit in one
 * process-wide state behind one mutex. A VirtualNetClock object holds no data itself: its
 * constructor resets that state and its destructor switches back to real time. Two live objects
 * would therefore drive the same clock, and destroying either one ends virtual time for both.
 */
#include "virtual_net_clock.h"

#include <functional>
#include <mutex>
#include <thread>

namespace {

struct ClockState {
    std::mutex mutex;
    bool virtualTime = false;
    NetTime current;
    std::chrono::nanoseconds stepPerRead{0};
    std::chrono::microseconds realSleep{0};
    std::function<void()> pauseAction;
    bool pausesMoveTime = true;
    int pauses = 0;
    int reads = 0;
};

// Built on first use, so a clock read during another file's static initialisation still finds a
// constructed state.
ClockState& clockState() {
    static ClockState state;
    return state;
}

}  // namespace

NetTime netSteadyNow() {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    if (!state.virtualTime) return std::chrono::steady_clock::now();
    ++state.reads;
    // The step is added before the value is returned: with a step of 10 ns, the first read after
    // construction already lies 10 ns past the start.
    state.current += state.stepPerRead;
    return state.current;
}

void netPause(std::chrono::milliseconds duration) {
    ClockState& state = clockState();
    // Starts as the full request, which real time and a standing clock both keep; only a pause
    // that moves virtual time swaps it for realSleep.
    std::chrono::microseconds sleep = duration;
    std::function<void()> action;
    {
        std::lock_guard lock(state.mutex);
        if (state.virtualTime) {
            ++state.pauses;
            action = state.pauseAction;
            if (state.pausesMoveTime) {
                state.current += duration;
                sleep = state.realSleep;
            }
        }
    }
    // Runs on a copy after the lock is released, because the action may advance or read this
    // clock, and taking the non-recursive mutex again on the same thread would deadlock.
    if (action) action();
    if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
}

namespace orvane::test {

VirtualNetClock::VirtualNetClock() {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.virtualTime = true;
    state.current = std::chrono::steady_clock::now();
    state.stepPerRead = std::chrono::nanoseconds{0};
    state.realSleep = std::chrono::microseconds{0};
    state.pauseAction = nullptr;
    state.pausesMoveTime = true;
    state.pauses = 0;
    state.reads = 0;
}

VirtualNetClock::~VirtualNetClock() {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.virtualTime = false;
    state.pauseAction = nullptr;
}

void VirtualNetClock::advance(std::chrono::nanoseconds step) {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.current += step;
}

void VirtualNetClock::advanceOnEveryRead(std::chrono::nanoseconds step) {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.stepPerRead = step;
}

void VirtualNetClock::sleepOnPause(std::chrono::microseconds real) {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.realSleep = real;
}

void VirtualNetClock::onEveryPause(std::function<void()> action) {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.pauseAction = std::move(action);
}

void VirtualNetClock::standStillOnPause() {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    state.pausesMoveTime = false;
}

int VirtualNetClock::pauses() const {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    return state.pauses;
}

int VirtualNetClock::reads() const {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    return state.reads;
}

NetTime VirtualNetClock::now() const {
    ClockState& state = clockState();
    std::lock_guard lock(state.mutex);
    // Neither counts as a read nor applies the step, so a test can look at the time without
    // disturbing it.
    return state.current;
}

}  // namespace orvane::test
