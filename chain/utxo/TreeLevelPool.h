// A small crew of threads that hash the independent pairs of one level of
// the state root's tree together with the thread that asks for the level.
// The chain state owns one; its threads start on the first level large
// enough to share and are joined when it is destroyed. The job in hand and
// the closing flag are guarded by mutex_; the caller of forEachRange owns
// the pool (busy_) for the whole job, so a second caller at the same time,
// or a part that asks the pool again, does its own work alone instead of
// waiting. Threads: the pool's helpers, which take only mutex_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class TreeLevelPool {
public:
    // One helper per core beside the asking thread, at most kMaxHelpers.
    [[nodiscard]] static unsigned defaultHelperCount() noexcept;
    static constexpr unsigned kMaxHelpers = 15;

    // Starts no thread yet: the helpers start with the first job that has
    // more than one range. 0 helpers keeps every job on its caller.
    explicit TreeLevelPool(unsigned helpers = defaultHelperCount()) noexcept;
    // Wakes and joins the helpers.
    ~TreeLevelPool();
    TreeLevelPool(const TreeLevelPool&) = delete;
    TreeLevelPool& operator=(const TreeLevelPool&) = delete;

    // Calls part(first, last) for consecutive ranges of at most `rangeSize`
    // that cover [0, count), each exactly once, on the helpers and the
    // calling thread, and returns when every range is done: what the parts
    // wrote is then visible to the caller. Runs everything on the caller
    // when there is one range, no helper, a helper that cannot be started,
    // or another job in hand. A part's exception is rethrown here (the
    // first one) once every range has finished; it never ends a helper.
    template <typename Part>
    void forEachRange(size_t count, size_t rangeSize, Part&& part) {
        using Plain = std::remove_reference_t<Part>;
        run(count, rangeSize == 0 ? 1 : rangeSize,
            [](void* context, size_t first, size_t last) { (*static_cast<Plain*>(context))(first, last); },
            const_cast<void*>(static_cast<const void*>(&part)));
    }

    [[nodiscard]] unsigned helperCount() const noexcept { return helpers_; }

private:
    using Call = void (*)(void* context, size_t first, size_t last);
    struct Job {
        Call call = nullptr;
        void* context = nullptr;
        size_t count = 0;
        size_t rangeSize = 1;
        size_t ranges = 0;
    };

    void run(size_t count, size_t rangeSize, Call call, void* context);
    // Takes ranges of `job` until none is left; records a part's exception.
    void work(const Job& job) noexcept;
    void serve();
    // Starts the helpers once; false when none could be started.
    [[nodiscard]] bool startHelpers();

    const unsigned helpers_;
    std::atomic<bool> busy_{false};         // set by the caller of a job until it returns
    std::vector<std::thread> threads_;      // busy_; started once, joined by the destructor
    bool startTried_ = false;               // busy_

    std::mutex mutex_;
    std::condition_variable wake_;          // a job was posted, or the pool closes
    std::condition_variable finished_;      // the last helper of a job left it
    Job job_;                               // mutex_
    uint64_t generation_ = 0;               // mutex_; one more for every job posted
    bool open_ = false;                     // mutex_; helpers may still join the job
    unsigned working_ = 0;                  // mutex_; helpers inside the job
    std::exception_ptr failure_;            // mutex_; the first part's exception of the job
    bool closing_ = false;                  // mutex_
    std::atomic<size_t> nextRange_{0};      // the next range of the job to take
};
