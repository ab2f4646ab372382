// The handlers of HELLO and HELLO_ACK on a peer connection: the check of the
// peer's text, then the follow-ups of each side (answer and peer list for a
// HELLO, height probe and peer list for a HELLO_ACK). A refused text ends
// the connection.
#pragma once

#include "net/connections/MessageDispatch.h"

void handleHelloMessage(OrvaneNode& net, PeerConnection& connection, const InboundMessage& message);
void handleHelloAckMessage(OrvaneNode& net, PeerConnection& connection, const InboundMessage& message);
