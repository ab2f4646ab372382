// How a background start learns whether the node came up: the command that
// ran "start" keeps the read end of a pipe and waits; the daemon it forked
// off holds the write end and either reports that it runs its main loop or
// names the reason its start-up failed. A daemon that dies without a word
// closes the pipe all the same, which the waiting command sees as a failed
// start. Owned by the daemon's main thread.
#pragma once

#include <string>

namespace DaemonUtils {

class StartReport {
public:
    // Reports nothing (a foreground run, or a report already sent).
    StartReport() = default;
    explicit StartReport(int fd) noexcept : fd_(fd) {}
    StartReport(StartReport&& other) noexcept;
    StartReport& operator=(StartReport&&) = delete;
    StartReport(const StartReport&) = delete;
    StartReport& operator=(const StartReport&) = delete;
    ~StartReport();

    // The node runs its main loop; the waiting command ends with status 0.
    void running() noexcept;
    // The start-up failed for `reason` (one line); the command prints it and ends with status 1.
    void failed(const std::string& reason) noexcept;

private:
    void send(const std::string& message) noexcept;
    int fd_ = -1;
};

// In the command's own process: waits until the daemon reports or its end
// closes the pipe `fd`, prints a failure as "[FAIL] ..." with the log's
// path, and returns the command's exit status.
[[nodiscard]] int awaitStartReport(int fd, const std::string& logPath);

}  // namespace DaemonUtils
