// A fixed crew of worker threads that runs one job at a time, each worker
// taking its own index, the caller taking index 0: the CPU miner keeps one for
// a whole mining run, so a batch of nonces finds its threads awake instead of
// starting and joining new ones. Between rounds a worker spins a little
// before it sleeps, because waking a sleeping thread costs this kind of
// machine (a virtual one) a tenth of a millisecond or more, a large part of a
// mining batch. The crew owns its threads and joins them all in its
// destructor; its sleeping and waking go through state_.mutex.
#pragma once

#include <atomic>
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

    // Runs job(0) .. job(workers - 1), job(0) on the calling thread and each
    // other one on a thread of the crew, and returns when all have returned.
    // Starts the threads still missing first; when one cannot be started,
    // throws std::system_error before any job runs (the threads started stay
    // idle in the crew). The job must not throw on a crew thread: as on any
    // thread, that ends the process. A throw on the caller's index 0 is
    // rethrown once every crew worker is done with the job. One run at a
    // time: concurrent callers take turns.
    void run(uint32_t workers, const std::function<void(uint32_t)>& job);

    // Threads started so far: one fewer than the most workers a run asked for.
    [[nodiscard]] size_t threadCount() const;

private:
    void serve(uint32_t index, uint64_t startSchedule);
    void startUpTo(uint32_t threads);
    [[nodiscard]] bool awaitRound(uint64_t seen);
    void awaitCrew();

    ThreadStarter starter_;
    mutable std::mutex runMutex_;  // one run at a time
    struct State {
        std::mutex mutex;                   // taken to sleep and to wake
        std::condition_variable wake;       // a new round, or closing
        std::condition_variable done;       // the crew's last worker of a round finished
        // The round's number (high 32 bits) and its worker count (low 32 bits),
        // read in one load so that a worker never pairs a round with another's
        // count; written under mutex.
        std::atomic<uint64_t> schedule{0};
        std::atomic<bool> closing{false};   // written under mutex
        std::atomic<uint32_t> pending{0};   // crew workers of this round still working
        const std::function<void(uint32_t)>* job = nullptr;  // published by schedule; stable until pending is 0
    } state_;
    std::vector<std::thread> threads_;  // guarded by runMutex_ (and the destructor); thread i serves index i + 1
};

}  // namespace PoWOrV
