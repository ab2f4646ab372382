#include "chain/SignatureCheckPool.h"

#include <algorithm>
#include <utility>

unsigned SignatureCheckPool::defaultWorkerCount() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max(cores, 2u) - 1;
}

SignatureCheckPool::SignatureCheckPool(unsigned workers) {
    threads_.reserve(workers);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
    } catch (...) {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        throw;
    }
}

SignatureCheckPool::~SignatureCheckPool() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void SignatureCheckPool::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SignatureCheckPool::serve() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
            if (closing_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // An exception out of a thread's function ends the process; a task
        // that has a failure to tell keeps it in its own state for whoever
        // waits on it (TransactionChecks does), so nothing is lost here.
        try {
            task();
        } catch (...) {
            // dropped: see above
        }
    }
}
