/*
 * Sends a frame's head and payload in one gathered call that does not wait, then sorts the outcome
 * by how many bytes the socket took. If it took none, the offer ends at once; otherwise a helper
 * passes the rest to sendAll with the caller's deadline. The two views are not copied, so their
 * bytes must stay valid until the call returns.
 */
#include "net/io/FrameOffer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

#include "net/io/SocketIO.h"

namespace orvane::net {

namespace {

// Sends `bytes` from `offset` on by the deadline; false when they did not all go.
bool finish(int fd, std::string_view bytes, size_t offset, NetTime finishBy) {
    if (offset >= bytes.size()) return true;
    const size_t rest = bytes.size() - offset;
    if (rest > static_cast<size_t>(INT_MAX)) return false;
    return sendAll(fd, bytes.data() + offset, static_cast<int>(rest), finishBy) == static_cast<int>(rest);
}

}  // namespace

FrameOffer offerFrameNow(int fd, std::string_view head, std::string_view payload, NetTime finishBy) {
    iovec parts[2] = {
        {const_cast<char*>(head.data()), head.size()},
        {const_cast<char*>(payload.data()), payload.size()},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    ssize_t taken = -1;
    do {
        // MSG_NOSIGNAL: a peer that vanished must not raise SIGPIPE.
        taken = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (taken < 0 && errno == EINTR);
    if (taken < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? FrameOffer::NoRoom : FrameOffer::Failed;
    const auto sent = static_cast<size_t>(taken);
    if (sent == 0 && head.size() + payload.size() > 0) return FrameOffer::NoRoom;
    // With a head of 9 bytes and a payload of 100, 4 bytes taken leave 5 of the head and then the
    // whole payload; 30 taken leave 79, from payload offset 21.
    if (sent < head.size()) {
        return finish(fd, head, sent, finishBy) && finish(fd, payload, 0, finishBy) ? FrameOffer::Sent
                                                                                    : FrameOffer::Failed;
    }
    return finish(fd, payload, sent - head.size(), finishBy) ? FrameOffer::Sent : FrameOffer::Failed;
}

}  // namespace orvane::net
