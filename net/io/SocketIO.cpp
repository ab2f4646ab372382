/*
 * Moves whole buffers through a socket with send and recv, which may each handle just a part. Both
 * loops advance a count until the buffer is done, pause briefly when nothing moved, and give up on
 * limits of time, progress or retries. The writer tracks its progress in locals for one call; the
 * reader tracks it in a ReceiveProgress its caller owns, so that one transfer can be read in
 * several pieces.
 */
#include "net/io/SocketIO.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/logging/PeerLog.h"

namespace orvane::net {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kRetryPause{50};
constexpr int kSendRetryLimit = 300;
constexpr seconds kWriteBase{5};
constexpr double kMinimumWriteRate = 65536.0;  // bytes per second
// The rate is held over windows this short, not only over the whole write:
// a reader below it loses the write within a window or two, whatever the
// write's size, instead of keeping it (and what it holds) until the end.
constexpr seconds kRateWindow{5};
// 65536 * 5 = 327680 bytes; the 5 must match kRateWindow.
constexpr int kWindowBytes = static_cast<int>(kMinimumWriteRate * 5);
constexpr int kReceiveRetryLimit = 120;

// Whether a transfer with a stall limit has gone that long without its
// measure of bytes; starts a new measure where one is due.
bool stalled(ReceiveProgress& progress, const NetTime& now) {
    if (progress.stallLimit <= std::chrono::nanoseconds::zero()) return false;
    if (!progress.measuredSince || progress.restartMeasure) {
        progress.measuredSince = now;
        progress.restartMeasure = false;
        return false;
    }
    if (now - *progress.measuredSince < progress.stallLimit) return false;
    logServedPeerLine(PeerLine::Invalid,
                      "[SECURITY receiveAll] Message transfer stalled: fewer than " +
                          std::to_string(progress.progressBytes) + " bytes in " +
                          std::to_string(std::chrono::duration_cast<seconds>(progress.stallLimit).count()) + " s.");
    return true;
}

// Bytes beyond progressBytes are dropped rather than carried over, so the next measure must bring
// its full amount.
void noteArrival(ReceiveProgress& progress, uint64_t bytes) noexcept {
    progress.sinceMeasure += bytes;
    if (progress.sinceMeasure < progress.progressBytes) return;
    progress.sinceMeasure = 0;
    progress.restartMeasure = true;
}

}  // namespace

// For 655360 bytes: 5 s + 655360 / 65536 s = 15 s. The division is in double, so a write under 64
// KiB still gets its fraction of a second.
NetTime writeDeadline(size_t bytes) {
    const std::chrono::duration<double> atMinimumRate(static_cast<double>(bytes) / kMinimumWriteRate);
    return netSteadyNow() + kWriteBase + std::chrono::duration_cast<std::chrono::nanoseconds>(atMinimumRate);
}

int sendAll(int fd, const char* data, int len) {
    // A negative length counts as zero, since the cast to size_t would make it a huge one.
    return sendAll(fd, data, len, writeDeadline(len > 0 ? static_cast<size_t>(len) : 0));
}

int sendAll(int fd, const char* data, int len, const NetTime& deadline) {
    if (len <= 0) return 0;
    int sent = 0;
    int retries = 0;
    NetTime windowStart = netSteadyNow();
    int windowSent = 0;
    while (sent < len) {
        // MSG_DONTWAIT: a blocking send could wait out the socket's 30 s send
        // time-out, past any deadline. MSG_NOSIGNAL: a peer that vanished
        // must not raise SIGPIPE, whatever the process does with the signal.
        const ssize_t result =
            ::send(fd, data + sent, static_cast<size_t>(len - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<int>(result);
            windowSent += static_cast<int>(result);
            retries = 0;
            // Any byte sent clears the run of retries, but the window restarts only after 327680
            // bytes, so a peer taking a few bytes at a time still meets the rate check below.
            if (windowSent >= kWindowBytes) {
                windowStart = netSteadyNow();
                windowSent = 0;
            }
            continue;
        }
        if (result == 0) {
            logServedPeerLine(PeerLine::Answer, "[INFO sendAll] Peer disconnected during send.");
            return 0;
        }
        const int error = errno;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ETIMEDOUT) {
            logServedPeerLine(PeerLine::Answer,
                              std::string("[ERROR sendAll] send failed with error: ") + std::strerror(error));
            return -1;
        }
        ++retries;
        const NetTime now = netSteadyNow();
        if (retries > kSendRetryLimit || now >= deadline || now - windowStart >= kRateWindow) {
            logServedPeerLine(PeerLine::Answer, "[ERROR sendAll] Peer not reading, send timed out.");
            return -1;
        }
        // With MSG_DONTWAIT a full send buffer returns at once, so without the pause this loop
        // would spin.
        netPause(kRetryPause);
    }
    return len;
}

int receiveAllContinued(int fd, char* data, int size, const NetTime& deadline, ReceiveProgress& progress) {
    if (size <= 0) return 0;
    int got = 0;
    while (true) {
        const NetTime now = netSteadyNow();
        if (deadline <= now) {
            logServedPeerLine(PeerLine::Invalid,
                              "[SECURITY receiveAll] Message transfer exceeded its absolute deadline.");
            return -1;
        }
        if (stalled(progress, now)) return -1;
        const ssize_t result = ::recv(fd, data + got, static_cast<size_t>(size - got), 0);
        if (result > 0) {
            got += static_cast<int>(result);
            progress.started = true;
            progress.retries = 0;
            noteArrival(progress, static_cast<uint64_t>(result));
            // Returning before the next look at the clock lets the last bytes finish the transfer
            // even when they fall short of progressBytes.
            if (got == size) return size;
            continue;
        }
        if (result == 0) {
            logServedPeerLine(PeerLine::Invalid, "[WARN receiveAll] Peer closed connection prematurely.");
            return 0;
        }
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            logServedPeerLine(PeerLine::Invalid, "[ERROR receiveAll] recv failed with error: " + std::to_string(error));
            return -1;
        }
        // Nothing of this transfer has been consumed yet, so the caller can call again without
        // losing its place in the stream; once a byte has arrived, a time-out counts as a retry
        // instead.
        if (!progress.started) return -2;
        ++progress.retries;
        if (progress.retries > kReceiveRetryLimit) {
            logServedPeerLine(PeerLine::Invalid, "[ERROR receiveAll] Too many retries (mid-transfer), giving up.");
            return -1;
        }
        netPause(kRetryPause);
    }
}

int receiveAll(int fd, char* data, int size, const NetTime& deadline) {
    // A fresh progress has no stall limit, so just the deadline and the run of retries bound this
    // read.
    ReceiveProgress progress;
    return receiveAllContinued(fd, data, size, deadline, progress);
}

}  // namespace orvane::net
