// The steady clock and the short pause of the network loops (send and receive
// retries, deadlines, throttles, rate buckets). Two functions in a file of
// their own so that a test program can link stand-ins in their place and run
// minutes of retries and time-outs in no time; nothing else may live in
// NetClock.cpp.
#pragma once

#include <chrono>

using NetTime = std::chrono::steady_clock::time_point;

// The steady clock now.
[[nodiscard]] NetTime netSteadyNow();

// Sleeps for `duration`; a signal does not cut the pause short.
void netPause(std::chrono::milliseconds duration);
