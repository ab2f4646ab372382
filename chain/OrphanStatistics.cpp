/*
 * Counts block outcomes and turns the latest 2016 of them into a rolling orphan percentage, a
 * health word and a one-line report. The record methods raise counters, and two of them also
 * append to the window, from which both readers compute the rate afresh. Each public method takes
 * orphanStatsMutex once; the file-local helpers take no lock, because the mutex is not recursive.
 */
#include "chain/OrphanStatistics.h"

#include <algorithm>
#include <cstdio>

#include "chain/ChainClock.h"

namespace {

// Caller holds orphanStatsMutex.
double rateOf(const std::deque<bool>& window) {
    if (window.empty()) return 0.0;
    // False marks an orphan: 21 of them in a full window of 2016 give about 1.04 percent, which
    // healthOf calls WARNING.
    const auto orphans = std::count(window.begin(), window.end(), false);
    return static_cast<double>(orphans) / static_cast<double>(window.size()) * 100.0;
}

const char* healthOf(double rolling) {
    // Upper bounds are exclusive, so exactly 0.5 is already GOOD.
    if (rolling < 0.5) return "EXCELLENT";
    if (rolling < 1.0) return "GOOD";
    if (rolling < 2.0) return "WARNING";
    if (rolling < 3.0) return "HIGH";
    return "CRITICAL";
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

double OrphanStatistics::calculateRollingRate() const {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    return rateOf(recentOutcomes);
}

std::string OrphanStatistics::generateReport() const {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    // Goes through rateOf, since calculateRollingRate would lock the held mutex again.
    const double rolling = rateOf(recentOutcomes);
    // Divides by accepted blocks alone, unlike the rolling rate: 3 detected and 2 accepted give
    // 150 here but 60 in the window.
    const double total = accepted != 0 ? static_cast<double>(detected) / static_cast<double>(accepted) * 100.0 : 0.0;
    const double uptime = std::difftime(static_cast<std::time_t>(chainUnixTime()), startTime) / 3600.0;
    return "\n[ORPHAN STATS] " + std::string(healthOf(rolling)) + " rolling=" + fixed(rolling, 2) +
           "% total=" + fixed(total, 2) + "% peak=" + fixed(peak, 2) + "% accepted=" + std::to_string(accepted) +
           " detected=" + std::to_string(detected) + " resolved=" + std::to_string(resolved) +
           " discarded=" + std::to_string(discarded) + " concurrent=" + std::to_string(concurrent) +
           " uptime=" + fixed(uptime, 1) + "h\n";
}

void OrphanStatistics::recordAccepted() {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    ++accepted;
    recentOutcomes.push_back(true);
    if (recentOutcomes.size() > WINDOW) recentOutcomes.pop_front();
}

void OrphanStatistics::recordOrphan() {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    ++detected;
    recentOutcomes.push_back(false);
    if (recentOutcomes.size() > WINDOW) recentOutcomes.pop_front();
    // Measured after the trim, so the peak matches what a reader would see. It never falls: an
    // orphan as the very first outcome sets it to 100.
    peak = std::max(peak, rateOf(recentOutcomes));
}

void OrphanStatistics::recordConcurrent() {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    ++concurrent;
}

void OrphanStatistics::recordResolved(uint64_t count) {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    resolved += count;
}

void OrphanStatistics::recordDiscarded(uint64_t count) {
    const std::lock_guard<std::mutex> lock(orphanStatsMutex);
    discarded += count;
}
