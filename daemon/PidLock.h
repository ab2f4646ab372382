// The PID file's lock: the one process that runs the node (the background
// daemon after its second fork, or a foreground "debug" run) holds a record
// lock (fcntl) on the PID file for its whole life and writes its id into the
// file only while holding it. The kernel names the holder of a record lock,
// so the commands take the node's id from the lock, never from the file's
// text: a stale file, one a starting node has not rewritten yet, or one
// naming some unrelated live process counts for nothing and its id is never
// signalled. Two bytes are locked: byte 0 for as long as the node lives,
// byte 1 only until its stop begins, so that a start can tell a node that is
// about to end from one that runs. The kernel releases the locks however the
// process ends. A record lock also goes when its process closes any other
// descriptor of the file, so the holder touches the file only through the
// lock's own descriptor.
#pragma once

#include <optional>
#include <string>

namespace DaemonUtils {

// Holds the lock on the PID file; move-only, released when destroyed.
class PidLock {
public:
    // Locks the PID file of the default directory and writes the caller's id
    // into it; nothing when another process holds the lock, or when the file
    // cannot be opened (then `problem` says why; it is left empty otherwise):
    // without the lock a second node could run on the same store unseen.
    [[nodiscard]] static std::optional<PidLock> acquire(std::string& problem);

    PidLock(PidLock&& other) noexcept;
    PidLock& operator=(PidLock&&) = delete;
    PidLock(const PidLock&) = delete;
    PidLock& operator=(const PidLock&) = delete;
    ~PidLock();

    // The node's stop has begun: from now on it counts as stopping, not running.
    void markStopping() noexcept;
    // Removes the PID file when it is still the file locked; for the end of an orderly stop.
    void removeFile();

private:
    explicit PidLock(int fd) noexcept : fd_(fd) {}
    int fd_;  // open on the locked PID file; -1 once moved from or without a file
};

// The process that holds the PID file's lock, as the kernel reports it.
struct LockHolder {
    int pid = 0;            // 0: no process holds the lock
    bool stopping = false;  // the holder has begun its stop
};

[[nodiscard]] LockHolder lockHolder();

// The id of the process that holds the lock, stopping or not; 0 when none does.
[[nodiscard]] int runningPid();

}  // namespace DaemonUtils
