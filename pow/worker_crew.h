// A fixed crew of worker threads that runs one job at a time, each worker
// taking its own index: the CPU miner keeps one for a whole mining run, so a
// batch of nonces wakes threads that already exist instead of starting and
// joining new ones. The crew owns its threads and joins them all in its
// destructor; its state is guarded by its own mutex (state_.mutex).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace PoWOrV {

class WorkerCrew {
public:
    // Starts one thread running the given body; throws std::system_error when
    // the system refuses. Replaceable so that a refusal can be staged.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    WorkerCrew();
    explicit WorkerCrew(ThreadStarter starter);
    ~WorkerCrew();
    WorkerCrew(const WorkerCrew&) = delete;
    WorkerCrew& operator=(const WorkerCrew&) = delete;

    // Runs job(0) .. job(workers - 1), each on its own thread, and returns when
    // all have returned. Starts the threads still missing first; when one
    // cannot be started, throws std::system_error before any job runs (the
    // threads started stay idle in the crew). The job must not throw. One run
    // at a time: concurrent callers take turns.
    void run(uint32_t workers, const std::function<void(uint32_t)>& job);

    // Threads started so far (never fewer than the largest run asked for).
    [[nodiscard]] size_t threadCount() const;

private:
    void serve(uint32_t index, uint64_t startRound);
    void startUpTo(uint32_t workers);

    ThreadStarter starter_;
    mutable std::mutex runMutex_;  // one run at a time
    struct State {
        mutable std::mutex mutex;
        std::condition_variable wake;  // a new round, or closing
        std::condition_variable done;  // the last worker of a round finished
        uint64_t round = 0;                                  // guarded by mutex
        uint32_t active = 0;                                 // guarded by mutex; workers of this round
        uint32_t pending = 0;                                // guarded by mutex; of them, still working
        const std::function<void(uint32_t)>* job = nullptr;  // guarded by mutex
        bool closing = false;                                // guarded by mutex
    } state_;
    std::vector<std::thread> threads_;  // guarded by runMutex_ (and the destructor)
};

}  // namespace PoWOrV
