// The accept seam of the test programs. A program that links the object
// library orvane_testkit_accept_seam gets an accept() that, while a
// ScopedAcceptFailure lives, fails at once with the error the test chose,
// as the kernel's does when the process has no descriptor, socket buffer or
// memory left (it fails before it looks for a waiting connection). With no
// failure set it is the C library's accept, through any sanitizer's.
// Unlike a descriptor limit on the whole process, only accept runs short:
// the program's other threads (a store's, a sanitizer's) keep working.
// The seam's state is process-wide, guarded by one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace orvane::testkit {

// One accept call that the seam failed: on which listening socket, and when.
struct FailedAccept {
    int socket = -1;
    std::chrono::steady_clock::time_point at;
};

// For the object's lifetime every accept() in the process fails with errno
// `error`. One at a time: a second while one lives throws std::logic_error.
class ScopedAcceptFailure {
public:
    explicit ScopedAcceptFailure(int error);
    ~ScopedAcceptFailure();
    ScopedAcceptFailure(const ScopedAcceptFailure&) = delete;
    ScopedAcceptFailure& operator=(const ScopedAcceptFailure&) = delete;

    // How many calls failed so far under this object.
    [[nodiscard]] size_t failedCount() const;
    // The first calls that failed (up to kKeptFailures), in the order they came.
    [[nodiscard]] std::vector<FailedAccept> failures() const;

    // A listener that retries without pause makes millions of calls; the
    // first ones are enough to show it.
    static constexpr size_t kKeptFailures = 1000;
};

}  // namespace orvane::testkit
