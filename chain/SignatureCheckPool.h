// A fixed crew of worker threads on which the chain state makes the
// transaction ids and witness signature checks of a block while its
// validating thread walks the block in order. The chain state starts one pool when it is built and joins
// its threads when it is destroyed. A task is an independent, pure piece of
// work (no chain-state lock, no member of the chain state); everything that
// depends on order stays with the caller, who may also run a task itself
// (see TransactionChecks). Threads: the pool's own workers, which take only
// mutex_. The queue and the closing flag are guarded by mutex_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class SignatureCheckPool {
public:
    // One thread per core less one (the validating thread is the other),
    // at least one.
    [[nodiscard]] static unsigned defaultWorkerCount() noexcept;

    // Starts `workers` threads; 0 starts none, so every task waits for a
    // caller to run it itself. Throws std::system_error when a thread
    // cannot be started (the ones started are joined first).
    explicit SignatureCheckPool(unsigned workers = defaultWorkerCount());
    // Wakes every worker, drops the tasks not yet started and joins.
    ~SignatureCheckPool();
    SignatureCheckPool(const SignatureCheckPool&) = delete;
    SignatureCheckPool& operator=(const SignatureCheckPool&) = delete;

    // Queues a task for the first free worker, in the order posted. What a
    // task throws ends that task and goes no further (the worker carries on):
    // a task whose failure matters hands it on through its own state. Tasks
    // still queued when the pool closes never run.
    void post(std::function<void()> task);

    [[nodiscard]] size_t workerCount() const noexcept { return threads_.size(); }

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;               // a task was posted, or the pool closes
    std::deque<std::function<void()>> tasks_;    // mutex_
    bool closing_ = false;                       // mutex_
    std::vector<std::thread> threads_;           // set in the constructor, joined in the destructor
};
