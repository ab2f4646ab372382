/*
 * Appends time-stamped lines to one log file through a single process-wide object. Construction
 * tries to open the file and write the header; afterwards each logging call checks two atomic
 * flags, takes the mutex, builds its line and hands it to appendLine, which flushes it. A failed
 * opening clears enabled_ and leaves initialized_ false, so logging turns into a no-op until
 * setEnabled(true) tries again.
 */
#include "consensus/DebugLog.h"

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <system_error>

#include "common/HomePath.h"
#include "consensus/Block.h"

namespace {

constexpr const char* kVersionLine = " Orvane version v1.0.0 starting";
constexpr const char* kHardcoreText =
    "The Truth - 13/Sep/2026 -- Those who steal in silence raise flags of war so you don't hear them.";

// "%Y-%m-%dT%H:%M:%SZ" in UTC, or nothing when the time has no calendar date.
bool utcText(int64_t unixSeconds, std::string& out) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // gmtime_r gives null when the year does not fit its field. The output string is untouched on
    // failure, and formatBlockDate then writes the plain number of seconds instead.
    if (gmtime_r(&time, &utc) == nullptr) return false;
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (length == 0) return false;
    out.assign(text, length);
    return true;
}

}  // namespace

DebugLog& DebugLog::getInstance() {
    // C++ runs this initialisation once even when several threads make the first call together;
    // the others wait until the constructor is done.
    static DebugLog instance;
    return instance;
}

// No other thread can reach the instance before construction ends, so the
// file is opened without the mutex.
DebugLog::DebugLog() { openLogFileLocked(); }

DebugLog::~DebugLog() {
    const std::lock_guard lock(mutex_);
    if (logFile_.is_open()) {
        logFile_.flush();
        logFile_.close();
    }
}

std::string DebugLog::getCurrentTimestamp() const { return formatBlockDate(std::time(nullptr)); }

std::string DebugLog::formatBlockDate(int64_t unixSeconds) const {
    std::string text;
    if (!utcText(unixSeconds, text)) text = std::to_string(unixSeconds);
    return text;
}

void DebugLog::openLogFile() {
    // The mutex is not recursive, so code that already holds it must call openLogFileLocked
    // instead.
    const std::lock_guard lock(mutex_);
    openLogFileLocked();
}

void DebugLog::openLogFileLocked() {
    std::cerr << "[DEBUG LOG] openLogFile() called, initialized_=" << (initialized_ ? 1 : 0) << '\n';
    // After a successful opening further calls stop here, so the header is written once per
    // process.
    if (initialized_) return;
    try {
        std::cerr << "[DEBUG LOG] Calling getHomePath(\"debug.wpk\")...\n";
        logPath_ = getHomePath("debug.wpk");
        std::cerr << "[DEBUG LOG] logPath_ = " << logPath_ << '\n';
        std::cerr << "[DEBUG LOG] Opening file in append mode...\n";
        logFile_.open(logPath_, std::ios::out | std::ios::app);
        if (!logFile_.is_open()) {
            std::cerr << "[DEBUG LOG] FAILED to open: " << logPath_ << '\n';
            enabled_ = false;
            return;
        }
        // Set as soon as the file is open. If a later header step throws, the log is disabled but
        // counts as opened, and setEnabled(true) resumes it without a second header.
        initialized_ = true;
        logFile_ << '\n';
        // getCurrentTimestamp takes no lock, which is why it can be called here with the mutex
        // held.
        logFile_ << getCurrentTimestamp() << kVersionLine << '\n';
        logFile_ << getCurrentTimestamp() << " HARDCORE: \"" << kHardcoreText << "\"\n";
        // Named only when there is one to use.
        const std::string configPath = orvane::getDefaultDirectory() + "/config.wpk";
        // With an error code, a path that cannot be examined counts as absent instead of throwing
        // and disabling the log.
        std::error_code missing;
        if (std::filesystem::exists(configPath, missing)) {
            logFile_ << getCurrentTimestamp() << " Using config file: " << configPath << "\n";
        }
        logFile_ << getCurrentTimestamp() << " Debug log opened: " << logPath_ << '\n';
        logFile_.flush();
        std::cerr << "[DEBUG LOG] SUCCESS! Opened: " << logPath_ << '\n';
    } catch (const std::exception& error) {
        std::cerr << "[DEBUG LOG] EXCEPTION opening log file: " << error.what() << '\n';
        enabled_ = false;
    } catch (...) {
        std::cerr << "[DEBUG LOG] UNKNOWN EXCEPTION opening log file\n";
        enabled_ = false;
    }
}

void DebugLog::setEnabled(bool enabled) {
    const std::lock_guard lock(mutex_);
    // Stored before the opening is tried, because a failed opening sets the flag back to false and
    // that result has to stand.
    enabled_ = enabled;
    if (enabled && !initialized_) openLogFileLocked();
}

void DebugLog::appendLine(const std::string& line) {
    if (!logFile_.is_open()) return;
    // A write the disk refused (full) leaves the stream failed, which would
    // drop every later line unseen; each line is tried afresh.
    logFile_.clear();
    logFile_ << line;
    // Flushing each line hands it to the system at once, so a later crash of the process does not
    // lose it.
    logFile_.flush();
}

void DebugLog::logUpdateTip(const Block& block, int64_t tx, double progress, uint64_t utxo) {
    // The flags are atomic and read before the lock, so a disabled log costs callers no waiting.
    if (!enabled_ || !initialized_) return;
    // The time is read under the lock, so lines land in the order of their stamps.
    const std::lock_guard lock(mutex_);
    std::ostringstream line;
    // The classic locale keeps digit grouping out of the numbers: a height of 1234567 is never
    // written as 1,234,567.
    line.imbue(std::locale::classic());
    // std::hex stays in force until std::dec, which must come before the transaction count. Four
    // fixed decimals turn a progress of 0.5 into 0.5000.
    line << getCurrentTimestamp() << " UpdateTip: new best=" << block.hash << " height=" << block.index
         << " version=0x" << std::hex << static_cast<uint32_t>(block.version) << std::dec << " tx=" << tx
         << " date='" << formatBlockDate(block.timestamp) << "' progress=" << std::fixed << std::setprecision(4)
         << progress << " utxo=" << utxo << '\n';
    appendLine(line.str());
}

void DebugLog::log(const std::string& category, const std::string& message) {
    if (!enabled_ || !initialized_) return;
    const std::lock_guard lock(mutex_);
    appendLine(getCurrentTimestamp() + " [" + category + "] " + message + '\n');
}
