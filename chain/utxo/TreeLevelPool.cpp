#include "chain/utxo/TreeLevelPool.h"

#include <algorithm>
#include <system_error>
#include <utility>

unsigned TreeLevelPool::defaultHelperCount() noexcept {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return std::min(cores - 1, kMaxHelpers);
}

TreeLevelPool::TreeLevelPool(unsigned helpers) noexcept : helpers_(std::min(helpers, kMaxHelpers)) {}

TreeLevelPool::~TreeLevelPool() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool TreeLevelPool::startHelpers() {
    if (!startTried_) {
        startTried_ = true;
        try {
            threads_.reserve(helpers_);
            for (unsigned i = 0; i < helpers_; ++i) threads_.emplace_back([this] { serve(); });
        } catch (const std::exception&) {
            // Fewer helpers than asked for (or none): the ranges are shared
            // by those there are, and the caller does them all without any.
        }
    }
    return !threads_.empty();
}

void TreeLevelPool::run(size_t count, size_t rangeSize, Call call, void* context) {
    const size_t ranges = count / rangeSize + (count % rangeSize != 0 ? 1 : 0);
    const auto alone = [&] {
        for (size_t first = 0; first < count; first += rangeSize) call(context, first, std::min(count, first + rangeSize));
    };
    bool idle = false;
    if (ranges < 2 || helpers_ == 0 || !busy_.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
        alone();
        return;
    }
    // The pool is this caller's until it returns, whatever leaves here.
    struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy.store(false, std::memory_order_release); }
    } const release{busy_};
    if (!startHelpers()) {
        alone();
        return;
    }

    Job job{call, context, count, rangeSize, ranges};
    {
        const std::lock_guard lock(mutex_);
        job_ = job;
        nextRange_.store(0, std::memory_order_relaxed);
        failure_ = nullptr;
        open_ = true;
        ++generation_;
    }
    wake_.notify_all();
    work(job);

    std::exception_ptr failure;
    {
        // Helpers that have not joined by now find every range taken; the
        // ones inside may still be hashing theirs, which the caller's
        // context outlives only if it waits for them here.
        std::unique_lock lock(mutex_);
        open_ = false;
        finished_.wait(lock, [this] { return working_ == 0; });
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

void TreeLevelPool::work(const Job& job) noexcept {
    for (;;) {
        const size_t range = nextRange_.fetch_add(1, std::memory_order_relaxed);
        if (range >= job.ranges) return;
        const size_t first = range * job.rangeSize;
        const size_t last = std::min(job.count, first + job.rangeSize);
        try {
            job.call(job.context, first, last);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    }
}

void TreeLevelPool::serve() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
        if (closing_) return;
        seen = generation_;
        if (!open_) continue;  // woke after the job was done
        ++working_;
        const Job job = job_;
        lock.unlock();
        work(job);
        lock.lock();
        if (--working_ == 0) finished_.notify_one();
    }
}
