// The process-wide appender of "debug.wpk" in the data directory: a start-up
// header when the file is opened, one "UpdateTip" line per accepted block and
// free category lines, all time-stamped in UTC. One instance, created on first
// use and destroyed at exit; mutex_ (a leaf lock) serialises every write.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

class Block;

class DebugLog {
public:
    // The one instance; the first call opens the file.
    static DebugLog& getInstance();

    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Appends the UpdateTip line of a new tip; a no-op while disabled or unopened.
    void logUpdateTip(const Block& block, int64_t tx, double progress, uint64_t utxo);

    // Appends "<time> [category] message"; a no-op while disabled or unopened.
    void log(const std::string& category, const std::string& message);

    // Switches logging on or off; switching on a log never opened opens it.
    void setEnabled(bool enabled);

    // Now, as "%Y-%m-%dT%H:%M:%SZ" in UTC.
    [[nodiscard]] std::string getCurrentTimestamp() const;

    // A Unix time as "%Y-%m-%dT%H:%M:%SZ" in UTC (the decimal seconds when out of range).
    [[nodiscard]] std::string formatBlockDate(int64_t unixSeconds) const;

    // Resolves the path and opens the file for appending, once; failures are
    // reported on stderr and disable the log. Never throws.
    void openLogFile();

private:
    DebugLog();
    ~DebugLog();

    void openLogFileLocked();
    void appendLine(const std::string& line);  // mutex_ held

    std::ofstream logFile_;  // guarded by mutex_
    std::string logPath_;    // guarded by mutex_
    std::mutex mutex_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> initialized_{false};
};
