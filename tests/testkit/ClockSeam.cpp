// The stand-in for chainUnixTime(). An object library like the
// proof-of-work seam: always linked, so it replaces chain/ChainClock.cpp's
// archive member, and a duplicate fails the link.
#include "testkit/ClockSeam.h"

#include <atomic>
#include <ctime>
#include <limits>

#include "chain/ChainClock.h"

// Found by the build check that keeps the seam out of every non-test binary.
extern "C" {
extern const char orvane_testkit_clock_seam_marker[];
[[gnu::used]] const char orvane_testkit_clock_seam_marker[] = "ORVANE-TESTKIT-CLOCK-SEAM-MARKER";
}

namespace orvane::testkit {
namespace {

constexpr int64_t kRealTime = std::numeric_limits<int64_t>::min();

// The seam's one piece of state: the time tests set, or kRealTime.
std::atomic<int64_t> g_chainTime{kRealTime};

}  // namespace

void setChainTime(int64_t unixSeconds) noexcept { g_chainTime.store(unixSeconds); }

void useRealChainTime() noexcept { g_chainTime.store(kRealTime); }

}  // namespace orvane::testkit

int64_t chainUnixTime() {
    const int64_t set = orvane::testkit::g_chainTime.load();
    return set != orvane::testkit::kRealTime ? set : static_cast<int64_t>(std::time(nullptr));
}
