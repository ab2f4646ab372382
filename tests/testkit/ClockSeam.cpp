// The stand-in for chainUnixTime(). An object library like the
// proof-of-work seam: always linked, so it replaces chain/ChainClock.cpp's
// archive member, and a duplicate fails the link.
#include "testkit/ClockSeam.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>

#include "chain/ChainClock.h"

// Found by the build check that keeps the seam out of every non-test binary.
extern "C" {
extern const char orvane_testkit_clock_seam_marker[];
[[gnu::used]] const char orvane_testkit_clock_seam_marker[] = "ORVANE-TESTKIT-CLOCK-SEAM-MARKER";
}

namespace orvane::testkit {
namespace {

constexpr int64_t kRealTime = std::numeric_limits<int64_t>::min();

// The seam's state: the time tests set, or kRealTime, and the probe.
std::atomic<int64_t> g_chainTime{kRealTime};
std::atomic<bool> g_probeSet{false};
std::mutex g_probeMutex;
std::function<void()> g_probe;  // g_probeMutex
thread_local bool t_inProbe = false;

// Marks the thread as inside its probe, so reads the probe makes do not run it again.
class InProbe {
public:
    InProbe() noexcept { t_inProbe = true; }
    ~InProbe() { t_inProbe = false; }
    InProbe(const InProbe&) = delete;
    InProbe& operator=(const InProbe&) = delete;
};

void runProbe() {
    if (!g_probeSet.load() || t_inProbe) return;
    std::function<void()> probe;
    {
        const std::lock_guard lock(g_probeMutex);
        probe = g_probe;
    }
    if (!probe) return;
    const InProbe inProbe;
    probe();
}

}  // namespace

void setChainTime(int64_t unixSeconds) noexcept { g_chainTime.store(unixSeconds); }

void useRealChainTime() noexcept { g_chainTime.store(kRealTime); }

ScopedClockProbe::ScopedClockProbe(std::function<void()> probe) {
    const std::lock_guard lock(g_probeMutex);
    g_probe = std::move(probe);
    g_probeSet.store(true);
}

ScopedClockProbe::~ScopedClockProbe() {
    const std::lock_guard lock(g_probeMutex);
    g_probeSet.store(false);
    g_probe = nullptr;
}

}  // namespace orvane::testkit

int64_t chainUnixTime() {
    orvane::testkit::runProbe();
    const int64_t set = orvane::testkit::g_chainTime.load();
    return set != orvane::testkit::kRealTime ? set : static_cast<int64_t>(std::time(nullptr));
}
