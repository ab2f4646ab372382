// The clock seam of the test programs. A program that links the object
// library orvane_testkit_clock_seam gets a chainUnixTime() that returns a
// time the test sets, or the real time while none is set (the default).
// The set time is one atomic value shared by all threads of the process.
#pragma once

#include <cstdint>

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

}  // namespace orvane::testkit
