// The PID file's lock: the one process that runs the node (the background
// daemon after its second fork, or a foreground "debug" run) holds an
// exclusive flock on the PID file for its whole life and writes its id only
// while holding it. A node counts as running only while the file is locked,
// so a stale file, or one naming some unrelated live process, counts as
// stopped and its id is never signalled. The lock goes with the process: the
// kernel releases it however the process ends.
#pragma once

#include <optional>

namespace DaemonUtils {

// Holds the lock on the PID file; move-only, released when destroyed.
class PidLock {
public:
    // Locks the PID file of the default directory and writes the caller's id
    // into it; nothing when another process holds the lock. When the file
    // cannot be opened at all the node runs without one, as it would without
    // a writable PID file: the result then holds nothing and nothing is written.
    [[nodiscard]] static std::optional<PidLock> acquire();

    PidLock(PidLock&& other) noexcept;
    PidLock& operator=(PidLock&&) = delete;
    PidLock(const PidLock&) = delete;
    PidLock& operator=(const PidLock&) = delete;
    ~PidLock();

private:
    explicit PidLock(int fd) noexcept : fd_(fd) {}
    int fd_;  // open on the locked PID file; -1 once moved from
};

// Removes the PID file when no process holds its lock (a daemon that ended
// without removing it); a file that a new holder locked is left alone.
void removeUnlockedPidFile();

// The id of the process that holds the lock, read from the PID file; 0 when
// no process holds it, or when the holder has no live id in the file yet.
[[nodiscard]] int runningPid();

}  // namespace DaemonUtils
