// The blocking reader of one frame: head, handshake gate, payload cap, the
// process-wide inbound budget, then the payload. One thread reads a given
// socket; the caller owns the payload and the reservation.
#pragma once

#include <string>

#include "net/io/InboundBudget.h"
#include "net/wire/MessageType.h"
#include "net/NetClock.h"

namespace orvane::net {

// Payload bytes are reserved in the budget, and the pages of the payload
// touched, at most this far ahead of the bytes that have arrived.
inline constexpr uint32_t kPayloadReadStep = 1048576;

// Reads one frame within 300 s (15 s before the handshake), dropping a
// payload that brings less than 256 KiB (or its rest) in 20 s or that takes
// longer than 20 s plus its length at 512 KiB/s; a large payload is held to
// the shares of the reservation's host and group, if any. Returns 1 with
// the message in `type` and `payload` and its bytes held by `reservation`;
// 0 when the peer closed; -1 on an error or a refusal (close the
// connection); -2 when nothing arrived within the socket's receive time-out.
// Whatever `reservation` held from an earlier frame is given back first; on
// -1 it may still hold bytes, which its owner gives back like any other.
[[nodiscard]] int receiveFullMessage(int socket, MessageType& type, std::string& payload,
                                     InboundPayloadReservation& reservation, bool verified, bool allowLarge);

// receiveFullMessage that also gives up at `notAfter` when that comes before
// its own deadline (-1 once a frame has begun, -2 before its first byte), so
// that a caller with a deadline of its own is not held by a trickling frame.
[[nodiscard]] int receiveFullMessageBefore(int socket, MessageType& type, std::string& payload,
                                           InboundPayloadReservation& reservation, bool verified, bool allowLarge,
                                           const NetTime& notAfter);

}  // namespace orvane::net
