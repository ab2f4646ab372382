// One loopback connection served by a network node's connection loop on a
// thread of its own, with the far end played by a RawPeer: the near socket
// is registered in the node's tables under the peer key of the far end
// ("127.0.0.1:<port>") and handed to the loop, which closes it. Destroying
// the object closes the far end and joins the loop.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"
#include "net/connections/MessageDispatch.h"
#include "net/OrvaneNode.h"
#include "raw_peer.h"

namespace orvane::test {

// The loop's receive time-out in these tests: short, so that a pass comes
// round quickly while a virtual clock stands in for the minutes between them.
inline constexpr std::chrono::milliseconds kLoopReceiveTimeout{5};

class ServedConnection {
public:
    // Serves with the node's own handlers, or with `table` when given.
    ServedConnection(OrvaneNode& net, bool inbound, const MessageDispatchTable* table = nullptr);
    ~ServedConnection();
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    [[nodiscard]] const std::string& key() const noexcept { return key_; }
    [[nodiscard]] int nearFd() const noexcept { return nearFd_; }
    [[nodiscard]] int farFd() const noexcept { return pair_.far.fd(); }
    [[nodiscard]] const RawPeer& peer() const noexcept { return peer_; }

    // Sends a HELLO (or HELLO_ACK) with a text the node accepts, claiming `height`.
    void sendGoodHandshake(bool ack, int height = 7) const;
    // Completes the inbound handshake and reads the node's HELLO_ACK and PEER_LIST.
    void verifyInbound(int height = 7) const;

    // Closes the far end and waits until the loop has cleaned up and returned.
    void endFromPeer();
    // Waits for the loop to return (it must be ending on its own).
    void join();

private:
    OrvaneNode& net_;
    LoopbackPair pair_;
    std::string key_;
    int nearFd_ = -1;
    RawPeer peer_;
    std::thread loop_;
};

// A handshake text with this node's consensus hash.
[[nodiscard]] std::string goodHandshakeText(int height = 7, const std::string& address = "");

}  // namespace orvane::test
