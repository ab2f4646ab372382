// The clock seam of the test programs. A program that links the object
// library orvane_testkit_clock_seam gets a chainUnixTime() that returns a
// time the test sets, or the real time while none is set (the default).
// The set time is one atomic value shared by all threads of the process.
// A clock probe lets a test act at the very moment a rule reads the clock
// (for instance while a validation runs with no lock held).
#pragma once

#include <cstdint>
#include <functional>

namespace orvane::testkit {

// From now on chainUnixTime() returns unixSeconds.
void setChainTime(int64_t unixSeconds) noexcept;

// From now on chainUnixTime() returns the real time again.
void useRealChainTime() noexcept;

// Sets the chain's time for the object's lifetime, then returns to the real time.
class ScopedChainTime {
public:
    explicit ScopedChainTime(int64_t unixSeconds) noexcept { setChainTime(unixSeconds); }
    ~ScopedChainTime() { useRealChainTime(); }
    ScopedChainTime(const ScopedChainTime&) = delete;
    ScopedChainTime& operator=(const ScopedChainTime&) = delete;
};

// For the object's lifetime, every read of chainUnixTime() first runs
// `probe` on the reading thread (not again for reads the probe itself makes).
// One probe at a time; it must outlive every read that may call it.
class ScopedClockProbe {
public:
    explicit ScopedClockProbe(std::function<void()> probe);
    ~ScopedClockProbe();
    ScopedClockProbe(const ScopedClockProbe&) = delete;
    ScopedClockProbe& operator=(const ScopedClockProbe&) = delete;
};

}  // namespace orvane::testkit
