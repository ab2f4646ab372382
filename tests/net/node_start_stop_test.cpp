// Starting and stopping the network node while clients keep connecting:
// the listeners, the admission, the connection threads and the orderly stop
// all run at once. Meant to be run under ThreadSanitizer as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/net_node_fixture.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::OwnedSocket;
using orvane::test::stderrOf;

// A port that was free a moment ago, so that clients can dial before the node listens.
int freePort() {
    OwnedSocket probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Connects from 127.0.0.<2 + id % 50> over and over, holding each connection briefly.
void hammer(int port, int id, const std::atomic<bool>& going, std::atomic<int>& connected) {
    while (going.load()) {
        OwnedSocket client(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<uint32_t>(id % 50));
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(client.fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
            ::connect(client.fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
            connected.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + id % 5));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
}

using StartStopTest = orvane::test::NetNodeTest;

TEST_F(StartStopTest, StartAndStopWhileClientsConnect) {
    net.reset();  // every round builds its own node on the same chain state
    std::atomic<int> connected{0};
    for (int round = 0; round < 4; ++round) {
        const int port = freePort();
        ASSERT_NE(port, 0);
        std::atomic<bool> going{true};
        std::vector<std::thread> clients;
        for (int id = 0; id < 8; ++id) {
            clients.emplace_back(hammer, port, id + round, std::cref(going), std::ref(connected));
        }
        const std::string log = stderrOf([&] {
            auto node = std::make_unique<OrvaneNode>(port, *chain, OrvaneNode::FULL_NODE);
            std::this_thread::sleep_for(5ms);
            node->startListening({});
            // Stop once clients are coming in: under a sanitizer on a loaded
            // machine that can take over 10 s. The limit only keeps a node
            // that never accepts from hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (;;) {
                {
                    std::lock_guard lock(node->connectionsMutex);
                    if (node->nextSessionId >= 2) break;
                }
                if (std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(1ms);
            }
            node->stop();
            {
                std::lock_guard lock(node->peerThreadMutex);
                EXPECT_EQ(node->activePeerThreads, 0u);
            }
            EXPECT_TRUE(node->peerSockets.empty());
            std::this_thread::sleep_for(5ms);  // clients still dial a stopped node
            node.reset();
        });
        going.store(false);
        for (std::thread& client : clients) client.join();
        // The node's own lines say why a round took no connection (a port it
        // could not listen on, a refusal); the end of them is enough.
        EXPECT_NE(log.find("[INFO Network] Accepted connection from: "), std::string::npos)
            << "round " << round << ", the node's last lines:\n"
            << log.substr(log.size() > 4096 ? log.size() - 4096 : 0);
        EXPECT_NE(log.find("[INFO Network] OrvaneNode fully stopped"), std::string::npos) << "round " << round;
        EXPECT_EQ(chain->networkNode.load(), nullptr);
    }
    EXPECT_GT(connected.load(), 0);
}

}  // namespace
