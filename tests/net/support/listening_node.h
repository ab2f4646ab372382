// A network node that really listens: on a port the kernel picks (so that
// parallel test programs never collide), with raw TCP clients that connect
// from chosen loopback addresses (127.0.0.2, 127.0.0.3, ...), each of which
// the node counts as its own IP. Nothing leaves the host.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "loopback.h"
#include "net_node_fixture.h"

namespace orvane::test {

class ListeningNodeTest : public NetNodeTest {
protected:
    ListeningNodeTest();

    // Starts the listeners and returns what they wrote.
    std::string startListening();
    // The port a client reaches the node on over 127.0.0.1.
    [[nodiscard]] int listeningPort() const;

    // A TCP connection from `sourceIp` to the node; `localPort` receives the
    // client's own port (the one in the node's key for it).
    [[nodiscard]] OwnedSocket connectFrom(const std::string& sourceIp, int* localPort = nullptr) const;

    // Registered connections right now.
    [[nodiscard]] size_t registeredCount() const;

    // Polls `condition` every millisecond until it holds or `within` passes.
    [[nodiscard]] static bool eventually(const std::function<bool()>& condition,
                                         std::chrono::milliseconds within = std::chrono::seconds(5));
};

}  // namespace orvane::test
