#include "pow/worker_crew.h"

#include <chrono>
#include <utility>

namespace PoWOrV {

namespace {

// How long a waiting thread spins before it sleeps: longer than the mining
// loop's pause between two batches, short enough not to matter when mining stops.
constexpr auto kSpinBudget = std::chrono::milliseconds(2);

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

// Spins until ready() or the budget is spent; returns ready().
template <typename Ready>
bool spinUntil(const Ready& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
    for (uint32_t spins = 0;; ++spins) {
        if (ready()) return true;
        if (spins % 64 == 63 && std::chrono::steady_clock::now() >= deadline) return ready();
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace

WorkerCrew::WorkerCrew() : WorkerCrew(startThread) {}

WorkerCrew::WorkerCrew(ThreadStarter starter) : starter_(std::move(starter)) {}

WorkerCrew::~WorkerCrew() {
    {
        std::lock_guard lock(state_.mutex);
        state_.closing = true;
    }
    state_.wake.notify_all();
    for (auto& thread : threads_) thread.join();
}

size_t WorkerCrew::threadCount() const {
    std::lock_guard turn(runMutex_);
    return threads_.size();
}

void WorkerCrew::run(uint32_t workers, const std::function<void(uint32_t)>& job) {
    if (workers == 0) return;
    std::lock_guard turn(runMutex_);
    startUpTo(workers - 1);
    if (workers > 1) {
        state_.job = &job;
        state_.pending.store(workers - 1);
        {
            std::lock_guard lock(state_.mutex);
            const uint64_t round = (state_.schedule.load() >> 32) + 1;
            state_.schedule.store(round << 32 | workers);  // publishes job to the workers that see it
        }
        state_.wake.notify_all();
    }
    try {
        job(0);
    } catch (...) {
        awaitCrew();  // the others still use `job`
        throw;
    }
    awaitCrew();
}

void WorkerCrew::awaitCrew() {
    const auto finished = [this] { return state_.pending.load() == 0; };
    if (spinUntil(finished)) return;
    std::unique_lock lock(state_.mutex);
    state_.done.wait(lock, finished);
}

void WorkerCrew::startUpTo(uint32_t threads) {
    threads_.reserve(threads);  // so that keeping a started thread cannot fail
    const uint64_t schedule = state_.schedule.load();  // no round runs while runMutex_ is held here
    while (threads_.size() < threads) {
        const auto index = static_cast<uint32_t>(threads_.size()) + 1;
        threads_.push_back(starter_([this, index, schedule] { serve(index, schedule); }));
    }
}

// True when a round after the one of `seen` has begun, false when the crew closes.
bool WorkerCrew::awaitRound(uint64_t seen) {
    const auto changed = [this, seen] { return state_.closing.load() || state_.schedule.load() != seen; };
    if (!spinUntil(changed)) {
        std::unique_lock lock(state_.mutex);
        state_.wake.wait(lock, changed);
    }
    return !state_.closing.load();
}

// A worker waits for each new round, takes part when its index is among the
// round's workers, and reports back; it leaves when the crew closes.
void WorkerCrew::serve(uint32_t index, uint64_t startSchedule) {
    uint64_t seen = startSchedule;
    while (awaitRound(seen)) {
        seen = state_.schedule.load();
        const auto workers = static_cast<uint32_t>(seen);
        if (index >= workers) continue;
        (*state_.job)(index);
        if (state_.pending.fetch_sub(1) == 1) {
            { std::lock_guard lock(state_.mutex); }  // a caller about to sleep is then already waiting
            state_.done.notify_one();
        }
    }
}

}  // namespace PoWOrV
