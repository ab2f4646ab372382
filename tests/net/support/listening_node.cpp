/*
 * Rebuilds the fixture's node on port 0, starts its listeners and opens raw client connections to
 * it from chosen loopback addresses. The calls build on each other: startListening() must run
 * before connectFrom(), which asks listeningPort() for its target. registeredCount() and
 * eventually() then let a test wait for what the node does with those connections.
 */
#include "listening_node.h"
#include "support/StderrCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

namespace orvane::test {

ListeningNodeTest::ListeningNodeTest() {
    (void)stderrOf([&] {
        // The base constructor has already built a node over the same chain; it goes first, so
        // that two nodes never use the chain at once.
        net.reset();
        net = std::make_unique<OrvaneNode>(0, *chain, OrvaneNode::FULL_NODE);
        // Tests drive best-peer cycles by hand; the node's own thread would
        // add frames and lines at times of its own.
        net->stopBestPeerBroadcastSystem();
    });
}

std::string ListeningNodeTest::startListening() {
    return stderrOf([&] { net->startListening({}); });
}

int ListeningNodeTest::listeningPort() const {
    // The IPv6 socket is dual-stack and so takes IPv4 clients too.
    const int listening = net->listenSockets[1] >= 0 ? net->listenSockets[1] : net->listenSockets[0];
    // sockaddr_storage is large enough for either family; ss_family then tells which port field to
    // read.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (listening < 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "the node does not listen";
        return 0;
    }
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

OwnedSocket ListeningNodeTest::connectFrom(const std::string& sourceIp, int* localPort) const {
    OwnedSocket client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, sourceIp.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(listeningPort()));
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    // The source port is still 0 here, so bind fixes only the address and the kernel picks a free
    // port.
    if (client.fd() < 0 || ::bind(client.fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(client.fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ADD_FAILURE() << "cannot connect from " << sourceIp;
        return OwnedSocket();
    }
    if (localPort != nullptr) {
        // Only the bound socket knows that port, so it is read back into source.
        socklen_t length = sizeof source;
        ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&source), &length);
        *localPort = ntohs(source.sin_port);
    }
    return client;
}

size_t ListeningNodeTest::registeredCount() const {
    std::lock_guard lock(net->connectionsMutex);
    return net->peerSockets.size();
}

bool ListeningNodeTest::eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        // The condition is tested before the clock, so it runs at least once even when within is
        // zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvane::test
