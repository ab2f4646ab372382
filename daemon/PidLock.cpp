#include "daemon/PidLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "daemon/DaemonUtils.h"

namespace DaemonUtils {
namespace {

// A "status" or "stop" probes the lock with a shared lock for a moment; an
// exclusive attempt that meets only such a probe succeeds on a later try.
constexpr int kLockTries = 20;
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);

bool lockExclusively(int fd) {
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        std::this_thread::sleep_for(kLockRetryPause);
    }
    return false;
}

// True when `fd` is still the file the path names: a stopping holder
// removes the file, and a starter that opened it just before must not lock
// a file nobody else can find.
bool stillAtPath(int fd, const std::string& path) {
    struct stat held{};
    struct stat current{};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
           held.st_ino == current.st_ino;
}

}  // namespace

std::optional<PidLock> PidLock::acquire() {
    const std::string path = getPidFilePath();
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return PidLock(-1);
        if (!lockExclusively(fd)) {
            close(fd);
            return std::nullopt;
        }
        if (!stillAtPath(fd, path)) {
            close(fd);
            continue;
        }
        writePid(static_cast<int>(getpid()));
        return PidLock(fd);
    }
}

PidLock::PidLock(PidLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PidLock::~PidLock() {
    if (fd_ >= 0) close(fd_);
}

void removeUnlockedPidFile() {
    const std::string path = getPidFilePath();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAtPath(fd, path)) unlink(path.c_str());
    close(fd);
}

int runningPid() {
    const int fd = open(getPidFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // also drops the shared lock when it was granted
    if (!held) return 0;
    const int pid = readPid();
    return isProcessRunning(pid) ? pid : 0;
}

}  // namespace DaemonUtils
