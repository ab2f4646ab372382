/*
 * Forks a process that holds the PID lock of a HOME, so that commands meet a lock holder without a
 * real node running. Two pipes tie it to the test: the child sends one byte once it holds the
 * lock, and it ends when the test's end of the other pipe closes. The constructor waits for that
 * byte, so the lock is in place when it returns without a failure.
 */
#include "lock_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/PidLock.h"
#include "daemon_process.h"

namespace orvane::daemontest {
namespace {

constexpr int kNoLock = 3;

// The stand-in's life after the fork: take the lock, say so, hold it until
// the pipe closes. Never returns.
[[noreturn]] void holdLock(const std::filesystem::path& home, bool stopping, int ready, int release) {
    // Changes HOME in the forked copy only; the test process keeps its own.
    setenv("HOME", home.c_str(), 1);
    std::string problem;
    std::optional<DaemonUtils::PidLock> lock = DaemonUtils::PidLock::acquire(problem);
    if (!lock) _exit(kNoLock);
    if (stopping) lock->markStopping();
    const char held = 1;
    if (write(ready, &held, 1) != 1) _exit(kNoLock);
    char any = 0;
    // Closing the other end makes read return 0, which ends the loop; an interrupted read gives -1
    // and is tried again.
    while (read(release, &any, 1) < 0) {
    }
    _exit(0);
}

}  // namespace

LockStandIn::LockStandIn(const std::filesystem::path& home, bool stopping) {
    std::filesystem::create_directories(home / ".orvane");
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    // Close-on-exec: a program the test starts later must not hold the release end open.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the stand-in";
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // If the child kept its copy of the write end, its own read would never see the pipe
        // close.
        close(release[1]);
        holdLock(home, stopping, ready[1], release[0]);
    }
    // With this copy closed, a child that dies early ends the wait at once: poll returns and read
    // gives 0 bytes.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    pollfd held{ready[0], POLLIN, 0};
    char answer = 0;
    if (pid_ < 0 || poll(&held, 1, 10000) != 1 || read(ready[0], &answer, 1) != 1) {
        ADD_FAILURE() << "the stand-in did not take the PID lock";
    }
    close(ready[0]);
}

LockStandIn::~LockStandIn() {
    release();
    if (pid_ > 0 && !waitExit(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        static_cast<void>(waitExit(std::chrono::seconds(10)));
    }
}

// The -1 makes a second call harmless, so a test may release early and the destructor can still
// call this.
void LockStandIn::release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
}

std::optional<int> LockStandIn::waitExit(std::chrono::milliseconds limit) {
    return reapChild(pid_, status_, limit);
}

}  // namespace orvane::daemontest
