// The stand-in for accept(). An object library like the other seams: the
// program's own definition wins over the C library's (and a sanitizer's
// interceptor) for every call in the program, and the real call goes on
// through accept4, which the C library and the sanitizers provide apart.
#include "testkit/AcceptSeam.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

// Found by the build check that keeps the seam out of every non-test binary.
extern "C" {
extern const char orvane_testkit_accept_seam_marker[];
[[gnu::used]] const char orvane_testkit_accept_seam_marker[] = "ORVANE-TESTKIT-ACCEPT-SEAM-MARKER";
}

namespace orvane::testkit {
namespace {

std::mutex g_mutex;
int g_error = 0;                     // g_mutex; 0: no failure set
size_t g_failedCount = 0;            // g_mutex
std::vector<FailedAccept> g_failed;  // g_mutex

// The error the call on `socket` fails with, or 0 when it goes through.
int failureFor(int socket) {
    const std::lock_guard lock(g_mutex);
    if (g_error == 0) return 0;
    ++g_failedCount;
    if (g_failed.size() < ScopedAcceptFailure::kKeptFailures) {
        g_failed.push_back({socket, std::chrono::steady_clock::now()});
    }
    return g_error;
}

}  // namespace

ScopedAcceptFailure::ScopedAcceptFailure(int error) {
    if (error == 0) throw std::invalid_argument("an accept failure needs an error");
    const std::lock_guard lock(g_mutex);
    if (g_error != 0) throw std::logic_error("an accept failure is already set");
    g_error = error;
    g_failedCount = 0;
    g_failed.clear();
}

ScopedAcceptFailure::~ScopedAcceptFailure() {
    const std::lock_guard lock(g_mutex);
    g_error = 0;
}

size_t ScopedAcceptFailure::failedCount() const {
    const std::lock_guard lock(g_mutex);
    return g_failedCount;
}

std::vector<FailedAccept> ScopedAcceptFailure::failures() const {
    const std::lock_guard lock(g_mutex);
    return g_failed;
}

}  // namespace orvane::testkit

extern "C" int accept(int socket, sockaddr* __restrict address, socklen_t* __restrict length) {
    if (const int error = orvane::testkit::failureFor(socket); error != 0) {
        errno = error;
        return -1;
    }
    return ::accept4(socket, address, length, 0);
}
