#include "net/connections/OneShotReply.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/io/FrameReader.h"

namespace orvane::net {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultSocketTimeout{10000};

milliseconds receiveTimeoutOf(int socket) {
    timeval value{};
    socklen_t size = sizeof(value);
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, &size) != 0) return kDefaultSocketTimeout;
    const milliseconds timeout{static_cast<int64_t>(value.tv_sec) * 1000 + value.tv_usec / 1000};
    return timeout > milliseconds::zero() ? timeout : kDefaultSocketTimeout;
}

// Waits until `socket` has something to read or `deadline` passes; false
// for the deadline. Wakes at least once a second so that a clock that is not
// the wall clock (the tests') is read again.
bool waitReadable(int socket, const NetTime& deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - netSteadyNow());
        if (left <= milliseconds::zero()) return false;
        pollfd entry{socket, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready > 0) return true;  // data, a close or an error: the reader tells which
        if (ready < 0 && errno != EINTR) return true;
    }
}

}  // namespace

NetTime oneShotReplyDeadline(int socket) { return netSteadyNow() + 3 * receiveTimeoutOf(socket); }

int receiveExpectedReply(int socket, MessageType expected, std::string& payload,
                         InboundPayloadReservation& reservation, const NetTime& deadline) {
    for (;;) {
        reservation.release();
        if (!waitReadable(socket, deadline)) return -2;
        MessageType type{};
        const int result = receiveFullMessageBefore(socket, type, payload, reservation, true, true, deadline);
        if (result == -2) continue;  // woken without a frame; the deadline decides
        // A frame cut off by the deadline is the deadline's failure, not the peer's.
        if (result == -1 && netSteadyNow() >= deadline) return -2;
        if (result != 1) return result;
        if (type == expected) return 1;
    }
}

}  // namespace orvane::net
