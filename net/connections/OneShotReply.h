// The reader of the one answer a one-shot request socket waits for. The far
// side serves that socket as an ordinary verified connection, so frames
// nobody asked for (its PEER_LIST after HELLO_ACK, PINGs, tip requests,
// announcements, relayed transactions) may come before the answer; they are
// passed over. The caller alone reads the socket; nothing here is shared.
#pragma once

#include <string>

#include "net/io/InboundBudget.h"
#include "net/wire/MessageType.h"
#include "net/NetClock.h"

namespace orvane::net {

// The moment a request sent now stops waiting: three times the socket's
// receive time-out (three times 10 s when the socket has none).
[[nodiscard]] NetTime oneShotReplyDeadline(int socket);

// Reads frames (as a verified connection, with the large caps) until one of
// type `expected` arrives or `deadline` passes. Returns 1 with its payload
// held by `reservation`; 0 when the peer closed; -1 on a refused or broken
// frame; -2 when the deadline passed first, also in the middle of a frame.
// Every frame passed over gives its reservation back before the next read.
[[nodiscard]] int receiveExpectedReply(int socket, MessageType expected, std::string& payload,
                                       InboundPayloadReservation& reservation, const NetTime& deadline);

}  // namespace orvane::net
