// Orphan-rate counters of the chain state: how many received blocks joined
// the chain directly and how many had to wait in the orphan pool. Every field
// is guarded by `orphanStatsMutex`, a leaf lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

struct OrphanStatistics {
    uint64_t accepted = 0;    // blocks accepted onto the active chain by block acceptance
    uint64_t detected = 0;    // orphans admitted to the pool
    uint64_t resolved = 0;    // pooled orphans that joined the active chain
    uint64_t discarded = 0;   // pooled orphans dropped without joining it
    uint64_t concurrent = 0;  // admissions of an orphan whose parent already had pooled children
    std::deque<bool> recentOutcomes;  // last 2016 outcomes, oldest first; false = an admitted orphan
    std::time_t startTime = 0;
    double peak = 0.0;                // highest rolling orphan rate seen, in percent
    mutable std::mutex orphanStatsMutex;

    // The window holds at most this many outcomes (one retarget period).
    static constexpr size_t WINDOW = 2016;

    // Share of orphans in the window, in percent; 0 for an empty window.
    [[nodiscard]] double calculateRollingRate() const;
    // "\n[ORPHAN STATS] <health> rolling=..% ... uptime=..h\n".
    [[nodiscard]] std::string generateReport() const;

    // One block joined the tip through block acceptance.
    void recordAccepted();
    // One orphan entered the pool; raises `peak` to the new rolling rate.
    void recordOrphan();
    void recordConcurrent();
    void recordResolved(uint64_t count = 1);
    void recordDiscarded(uint64_t count = 1);
};
