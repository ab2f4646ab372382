// A process that holds the node's PID-file lock under a HOME exactly as a
// node does (DaemonUtils::PidLock), without being a node: the commands' view
// of a node that runs, or of one whose stop has begun, held as long as a
// test needs it. Forked from the test process; it ends when released or
// signalled, and the destructor reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace orvane::daemontest {

class LockStandIn {
public:
    // Returns once the stand-in holds the lock (a test failure when it cannot take it).
    LockStandIn(const std::filesystem::path& home, bool stopping);
    ~LockStandIn();
    LockStandIn(const LockStandIn&) = delete;
    LockStandIn& operator=(const LockStandIn&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Lets the stand-in end, which drops the lock.
    void release();
    // Its exit status (128 + the signal when a signal ended it), or nothing within `limit`.
    [[nodiscard]] std::optional<int> waitExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int release_ = -1;  // write end of the pipe the stand-in waits on
    std::optional<int> status_;
};

}  // namespace orvane::daemontest
