#include "pow/worker_crew.h"

#include <utility>

namespace PoWOrV {

namespace {

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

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
    startUpTo(workers);
    std::unique_lock lock(state_.mutex);
    state_.job = &job;
    state_.active = workers;
    state_.pending = workers;
    ++state_.round;
    lock.unlock();
    state_.wake.notify_all();
    lock.lock();
    state_.done.wait(lock, [this] { return state_.pending == 0; });
    state_.job = nullptr;
    state_.active = 0;
}

void WorkerCrew::startUpTo(uint32_t workers) {
    threads_.reserve(workers);  // so that keeping a started thread cannot fail
    uint64_t round = 0;
    {
        std::lock_guard lock(state_.mutex);
        round = state_.round;  // no round runs while runMutex_ is held here
    }
    while (threads_.size() < workers) {
        const auto index = static_cast<uint32_t>(threads_.size());
        threads_.push_back(starter_([this, index, round] { serve(index, round); }));
    }
}

// A worker waits for each new round, takes part when its index is among the
// round's workers, and reports back; it leaves when the crew closes.
void WorkerCrew::serve(uint32_t index, uint64_t startRound) {
    uint64_t seen = startRound;
    std::unique_lock lock(state_.mutex);
    for (;;) {
        state_.wake.wait(lock, [&] { return state_.closing || state_.round != seen; });
        if (state_.closing) return;
        seen = state_.round;
        if (index >= state_.active) continue;
        const std::function<void(uint32_t)>& job = *state_.job;
        lock.unlock();
        job(index);
        lock.lock();
        if (--state_.pending == 0) state_.done.notify_one();
    }
}

}  // namespace PoWOrV
