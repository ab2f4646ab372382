/*
 * Turns an accepted handshake text into a verified connection. The flag on the connection lets its
 * receive loop accept other message types, while the shared sets show the peer as verified to
 * other threads.
 */
#include "net/connections/HandshakeMessages.h"

#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/connections/PeerConnection.h"

namespace {

void markVerified(OrvaneNode& net, const PeerConnection& connection) {
    std::lock_guard lock(net.verifiedMutex);
    net.verifiedIps.insert(connection.ip);
    net.verifiedPeers.insert(connection.key);
}

}  // namespace

void handleHelloMessage(OrvaneNode& net, PeerConnection& connection, const InboundMessage& message) {
    connection.verified = net.processHandshake(message.payload, connection.key, false, true);
    if (!connection.verified) {
        connection.requestEnd();
        return;
    }
    markVerified(net, connection);
    (void)net.sendBinaryMessage(connection.fd, MessageType::HELLO_ACK, net.myHandshakePayload());
    // Must follow HELLO_ACK: a side that is still unverified closes on any type but HELLO or
    // HELLO_ACK.
    net.sendPeerList(connection.fd);
}

// The height is asked for at once, since the loop's own probe waits until 10 s after the
// connection started.
void handleHelloAckMessage(OrvaneNode& net, PeerConnection& connection, const InboundMessage& message) {
    connection.verified = net.processHandshake(message.payload, connection.key, true, true);
    if (!connection.verified) {
        connection.requestEnd();
        return;
    }
    (void)net.sendBinaryMessage(connection.fd, MessageType::GET_LATEST_BLOCK_INFO, "");
    netLog("[IMMEDIATE SYNC] Sent height probe to peer " + connection.key + " after HELLO_ACK");
    markVerified(net, connection);
    netLog("[VERIFIED] Peer " + connection.ip + " completed Orvane handshake [OK]");
    net.sendPeerList(connection.fd);
}
