/*
 * Carries the outcome of a background start through a pipe as one letter, followed on failure by
 * the reason. No length is sent: the writer closes its end after its single message, and the
 * reader collects bytes until that end of file. An empty message counts as a failure.
 */
#include "daemon/StartReport.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <utility>

namespace DaemonUtils {
namespace {

constexpr char kRunning = 'R';
constexpr char kFailed = 'F';
constexpr size_t kMaxReason = 4096;

}  // namespace

StartReport::StartReport(StartReport&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StartReport::~StartReport() {
    if (fd_ >= 0) ::close(fd_);
}

void StartReport::running() noexcept { send(std::string(1, kRunning)); }

void StartReport::failed(const std::string& reason) noexcept {
    try {
        // Building the text may throw, which noexcept would turn into termination; the lone letter
        // sent instead makes the reader use its default reason.
        send(kFailed + reason.substr(0, kMaxReason));
    } catch (...) {
        send(std::string(1, kFailed));
    }
}

void StartReport::send(const std::string& message) noexcept {
    if (fd_ < 0) return;
    const char* data = message.data();
    size_t left = message.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // the command is gone; nobody waits for the report
        data += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd_);
    // Makes any later report a no-op, such as failed() after running(), and keeps the destructor
    // from closing the descriptor twice.
    fd_ = -1;
}

int awaitStartReport(int fd, const std::string& logPath) {
    std::string message;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        message.append(buffer, static_cast<size_t>(got));
        // The longest message is 4097 bytes, letter included, so only an oversized one stops the
        // loop before end of file.
        if (message.size() > kMaxReason + 1) break;
    }
    ::close(fd);
    if (!message.empty() && message.front() == kRunning) return 0;
    std::string reason = message.size() > 1 ? message.substr(1) : "the node ended during its start-up";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::cout << "[FAIL] Orvane Node did not start: " << reason << " (see " << logPath << ")" << std::endl;
    return 1;
}

}  // namespace DaemonUtils
