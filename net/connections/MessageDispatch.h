// Which handler serves each message type on a peer connection. One table for
// the whole node, built once; a type without a handler is logged as unknown
// by the connection loop. Handlers run on the connection's own thread with
// its state, after the rate limit; they catch the failures they expect and
// call requestEnd() on the connection when it must close.
#pragma once

#include <array>
#include <string>

#include "net/wire/MessageType.h"

class OrvaneNode;
struct PeerConnection;

// One message read from a peer; the payload lives until the handler returns.
struct InboundMessage {
    MessageType type;
    const std::string& payload;
};

using MessageHandler = void (*)(OrvaneNode& net, PeerConnection& connection, const InboundMessage& message);

struct MessageDispatchTable {
    std::array<MessageHandler, 256> handlers{};  // by type byte; null: no handler

    [[nodiscard]] MessageHandler find(MessageType type) const noexcept { return handlers[toByte(type)]; }
    void route(MessageType type, MessageHandler handler) noexcept { handlers[toByte(type)] = handler; }
};

// The node's table.
[[nodiscard]] const MessageDispatchTable& messageDispatchTable();
