#include "daemon/PidLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "daemon/DaemonUtils.h"

namespace DaemonUtils {
namespace {

constexpr off_t kLifeByte = 0;     // locked for as long as the node lives
constexpr off_t kServiceByte = 1;  // locked until its stop begins

bool setLock(int fd, short type, off_t start, off_t length) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    for (;;) {
        if (fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The id of the process whose lock covers `byte`; 0 when none does.
int holderOf(int fd, off_t byte) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
    return static_cast<int>(probe.l_pid);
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

// Rewrites the file through the lock's own descriptor: closing any other
// descriptor of the file would drop the lock.
void writeOwnId(int fd) {
    const std::string id = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0) return;
    static_cast<void>(pwrite(fd, id.data(), id.size(), 0));
}

}  // namespace

std::optional<PidLock> PidLock::acquire(std::string& problem) {
    problem.clear();
    const std::string path = getPidFilePath();
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            problem = "cannot open the PID file " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // Both bytes at once: no one ever sees this node as stopping before it ran.
        if (!setLock(fd, F_WRLCK, kLifeByte, 2)) {
            close(fd);
            return std::nullopt;
        }
        if (!stillAtPath(fd, path)) {
            close(fd);
            continue;
        }
        writeOwnId(fd);
        return PidLock(fd);
    }
}

PidLock::PidLock(PidLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PidLock::~PidLock() {
    if (fd_ >= 0) close(fd_);
}

void PidLock::markStopping() noexcept {
    if (fd_ >= 0) static_cast<void>(setLock(fd_, F_UNLCK, kServiceByte, 1));
}

void PidLock::removeFile() {
    if (fd_ < 0) return;
    const std::string path = getPidFilePath();
    if (stillAtPath(fd_, path)) unlink(path.c_str());
}

LockHolder lockHolder() {
    const int fd = open(getPidFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    LockHolder holder;
    holder.pid = holderOf(fd, kLifeByte);
    holder.stopping = holder.pid > 0 && holderOf(fd, kServiceByte) != holder.pid;
    close(fd);
    return holder;
}

int runningPid() { return lockHolder().pid; }

}  // namespace DaemonUtils
