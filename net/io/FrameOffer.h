// Writing a frame to a peer only if it can take it now. A frame the node
// volunteers (an announcement, a relayed transaction, a ping) goes to every
// peer in turn on one thread; waiting out a peer that does not read would
// make every later peer, and the thread that accepted the block, wait with
// it. The frame is offered to the socket once without waiting: nothing
// taken leaves the stream as it was; a frame taken in part must be finished,
// by the caller's deadline, or the stream is broken. No state; the clock
// comes from NetClock.
#pragma once

#include <string_view>

#include "net/NetClock.h"

namespace orvane::net {

enum class FrameOffer {
    Sent,    // the whole frame went out
    NoRoom,  // the socket took nothing: the stream is as it was
    Failed,  // an error, or a part went out and the rest did not by the deadline: the stream is broken
};

// Offers `head` followed by `payload` to `fd` in one call that does not
// wait; what part of it the socket took is finished by `finishBy`.
[[nodiscard]] FrameOffer offerFrameNow(int fd, std::string_view head, std::string_view payload, NetTime finishBy);

}  // namespace orvane::net
