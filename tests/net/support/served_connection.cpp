/*
 * Puts a node's connection loop on one end of a loopback pair and leaves the other end to the
 * test. The constructor registers the near socket before the loop starts, then gives up its
 * ownership to the loop. Ending works the other way round: the far end closes, the loop notices
 * and returns, and the thread is joined.
 */
#include "served_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "net/wire/HandshakeText.h"
#include "net/PeerKeys.h"
#include "node_access.h"

namespace orvane::test {

namespace {

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

std::string goodHandshakeText(int height, const std::string& address) {
    return orvane::net::buildHandshakeText(address, height, Block::calculateConsensusHash());
}

// The initialisers depend on the order of the members: pair_ comes first because key_ and peer_
// are both taken from its far socket.
ServedConnection::ServedConnection(OrvaneNode& net, bool inbound, const MessageDispatchTable* table)
    : net_(net), pair_(makeLoopbackPair()), key_(makePeerKey("127.0.0.1", localPort(pair_.far.fd()))),
      peer_(pair_.far.fd()) {
    setReceiveTimeout(pair_.near.fd(), kLoopReceiveTimeout);
    setSendTimeout(pair_.near.fd(), std::chrono::seconds(5));
    EXPECT_TRUE(registerTestConnection(net, key_, pair_.near.fd(), inbound));
    // Set before the thread starts, because the thread reads nearFd_ without a lock.
    nearFd_ = pair_.near.release();
    loop_ = std::thread([this, inbound, table] {
        if (table == nullptr) {
            net_.handleClient(nearFd_, key_, inbound);
        } else {
            net_.serveConnection(nearFd_, key_, inbound, *table);
        }
    });
}

ServedConnection::~ServedConnection() { endFromPeer(); }

void ServedConnection::sendGoodHandshake(bool ack, int height) const {
    peer_.sendFrame(toByte(ack ? MessageType::HELLO_ACK : MessageType::HELLO), goodHandshakeText(height));
}

void ServedConnection::verifyInbound(int height) const {
    sendGoodHandshake(false, height);
    // Two reads in a fixed order: the HELLO_ACK must arrive before the PEER_LIST, or the type
    // check fails.
    const auto ack = peer_.readFrame(std::chrono::seconds(5));
    ASSERT_TRUE(ack.has_value()) << "no HELLO_ACK";
    ASSERT_EQ(ack->type, toByte(MessageType::HELLO_ACK));
    const auto list = peer_.readFrame(std::chrono::seconds(5));
    ASSERT_TRUE(list.has_value()) << "no PEER_LIST";
    ASSERT_EQ(list->type, toByte(MessageType::PEER_LIST));
}

void ServedConnection::endFromPeer() {
    // Closing must precede the join, which would otherwise wait for a loop that still has a live
    // peer.
    pair_.far.reset();
    join();
}

void ServedConnection::join() {
    if (loop_.joinable()) loop_.join();
}

}  // namespace orvane::test
