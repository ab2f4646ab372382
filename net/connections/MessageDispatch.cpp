// The node's message routes: one line per handled type. A type the peer
// protocol defines but no line names here (replies that only one-shot
// sockets read, for instance) reaches the connection loop's "Unknown msg" line.
#include "net/connections/MessageDispatch.h"

#include "net/connections/ChainDataMessages.h"
#include "net/connections/HandshakeMessages.h"

namespace {

MessageDispatchTable buildNodeTable() {
    MessageDispatchTable table;
    table.route(MessageType::HELLO, handleHelloMessage);
    table.route(MessageType::HELLO_ACK, handleHelloAckMessage);
    routeChainDataMessages(table);
    routeLightClientMessages(table);
    return table;
}

}  // namespace

const MessageDispatchTable& messageDispatchTable() {
    static const MessageDispatchTable table = buildNodeTable();
    return table;
}
