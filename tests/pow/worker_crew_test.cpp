#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pow/worker_crew.h"

namespace {

// Every run must call the job once for each index below its worker count:
// index 0 on the caller, every other one on its own thread of the crew. The
// threads of earlier runs serve later ones instead of new threads.
TEST(WorkerCrew, RunsEachIndexOnceOnThreadsKeptBetweenRuns) {
    std::atomic<int> started{0};
    PoWOrV::WorkerCrew crew([&started](std::function<void()> body) {
        ++started;
        return std::thread(std::move(body));
    });
    std::set<std::thread::id> crewThreads;
    for (const uint32_t workers : {3u, 3u, 1u, 5u, 2u, 5u}) {
        std::mutex mutex;
        std::vector<int> calls(8, 0);
        std::vector<std::thread::id> ranOn(8);
        crew.run(workers, [&](uint32_t index) {
            std::lock_guard lock(mutex);
            ++calls[index];
            ranOn[index] = std::this_thread::get_id();
        });
        for (uint32_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i < workers ? 1 : 0) << workers << " workers";
        EXPECT_EQ(ranOn[0], std::this_thread::get_id());
        const std::set<std::thread::id> threads(ranOn.begin(), ranOn.begin() + workers);
        EXPECT_EQ(threads.size(), workers) << "one thread for each index";
        crewThreads.insert(ranOn.begin() + 1, ranOn.begin() + workers);
    }
    EXPECT_EQ(started.load(), 4) << "threads are started only when a run needs more";
    EXPECT_EQ(crewThreads.size(), 4u);
    EXPECT_EQ(crew.threadCount(), 4u);
    crew.run(0, [](uint32_t) { ADD_FAILURE() << "no worker asked for"; });
}

// A thread the system refuses ends the run before any job starts; the
// threads already started stay with the crew, serve later runs and are
// joined when it goes.
TEST(WorkerCrew, ARefusedThreadEndsTheRunBeforeAnyJobStarts) {
    int starts = 0;
    PoWOrV::WorkerCrew crew([&starts](std::function<void()> body) {
        if (++starts == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });
    std::atomic<int> jobs{0};
    EXPECT_THROW(crew.run(4, [&jobs](uint32_t) { ++jobs; }), std::system_error);
    EXPECT_EQ(jobs.load(), 0);
    EXPECT_EQ(crew.threadCount(), 2u);

    crew.run(3, [&jobs](uint32_t) { ++jobs; });
    EXPECT_EQ(jobs.load(), 3);
    crew.run(4, [&jobs](uint32_t) { ++jobs; });  // the starter now agrees again
    EXPECT_EQ(jobs.load(), 7);
    EXPECT_EQ(crew.threadCount(), 3u);
}

// A job that throws on the caller's index is rethrown only after the crew's
// workers are done with the job, and the crew serves the next run.
TEST(WorkerCrew, AThrowingJobIsRethrownOnceTheOthersAreDone) {
    PoWOrV::WorkerCrew crew;
    std::atomic<int> others{0};
    const auto job = [&others](uint32_t index) {
        if (index == 0) throw std::runtime_error("job failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++others;
    };
    EXPECT_THROW(crew.run(4, job), std::runtime_error);
    EXPECT_EQ(others.load(), 3);
    crew.run(3, [&others](uint32_t) { ++others; });
    EXPECT_EQ(others.load(), 6);
}

// Two callers sharing one crew take turns: neither run loses a job to the other.
TEST(WorkerCrew, ConcurrentRunsTakeTurns) {
    PoWOrV::WorkerCrew crew;
    std::atomic<int> jobsA{0};
    std::atomic<int> jobsB{0};
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) crew.run(3, [&jobsB](uint32_t) { ++jobsB; });
    });
    for (int i = 0; i < 200; ++i) crew.run(2, [&jobsA](uint32_t) { ++jobsA; });
    other.join();
    EXPECT_EQ(jobsA.load(), 400);
    EXPECT_EQ(jobsB.load(), 600);
}

}  // namespace
