#include "net/NetClock.h"

#include <thread>

NetTime netSteadyNow() { return std::chrono::steady_clock::now(); }

// std::this_thread::sleep_for resumes after EINTR with the time that remains.
void netPause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
