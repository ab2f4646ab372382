// A peer played by hand on the node's port. One-shot requests dial a peer's
// IP at the node's own port, so a test builds the node with this listener's
// port (on 127.0.0.1, chosen by the kernel) and the listener plays a script
// on every connection it accepts, one after another, on its own thread
// until it is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "support/loopback.h"
#include "support/raw_peer.h"

namespace orvane::test {

class ScriptedAcceptor {
public:
    using Script = std::function<void(const RawPeer&)>;

    explicit ScriptedAcceptor(Script script);
    // Plays the script on a listener the caller has bound already.
    ScriptedAcceptor(OwnedSocket listener, Script script);
    // Stops accepting and joins the thread (after the script running now ends).
    ~ScriptedAcceptor();
    ScriptedAcceptor(const ScriptedAcceptor&) = delete;
    ScriptedAcceptor& operator=(const ScriptedAcceptor&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    // The connections accepted so far.
    [[nodiscard]] int accepted() const noexcept { return accepted_.load(); }

private:
    void serve();

    Script script_;
    OwnedSocket listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Reads the HELLO and answers it as an accepting node does: HELLO_ACK, then
// a PEER_LIST and a PING that nobody asked for.
void acceptHandshake(const RawPeer& peer);

}  // namespace orvane::test
