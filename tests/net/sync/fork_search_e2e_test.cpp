// One-shot requests between real nodes, each a process in a network of its
// own: the peer asked is a busy node that holds another verified connection,
// so every one-shot socket gets its PEER_LIST and whatever else a verified
// connection is sent before the answer. Nodes on other branches find the
// exact height where their branch leaves the peer's, and a block fetched by
// height is byte for byte the peer's own.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/namespace_net.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::HostProcess;
using orvane::test::NamespaceNet;

constexpr int kPeerBlocks = 12;

// Waits until `host` reports a verified connection with `ip`.
bool holdsVerifiedConnection(HostProcess& host, const std::string& ip) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : host.ask("peers", true)) {
            if (line.starts_with("peer " + ip + ":") && line.find(" verified ") != std::string::npos) return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The peer (host 0) and a node that keeps a connection with it (host 1).
class ForkSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        network = NamespaceNet::create(kHosts, whyNot);
        if (!network) GTEST_SKIP() << whyNot;
        peer = network->start(0, {"--blocks", std::to_string(kPeerBlocks)});
        neighbour = network->start(1, {"--blocks", std::to_string(kPeerBlocks)});
        ASSERT_TRUE(peer && neighbour);
        ASSERT_EQ(neighbour->ask("dial " + peerIp()), std::vector<std::string>{"dialled " + peerIp()});
        ASSERT_TRUE(holdsVerifiedConnection(*peer, NamespaceNet::address(1))) << peer->errors();
    }

    static std::string peerIp() { return NamespaceNet::address(0); }

    static constexpr int kHosts = 6;
    std::unique_ptr<NamespaceNet> network;
    std::unique_ptr<HostProcess> peer;
    std::unique_ptr<HostProcess> neighbour;
};

TEST_F(ForkSearchTest, NodesOnOtherBranchesFindTheExactForkHeight) {
    // Host index, its chain, and the height where it leaves the peer's chain.
    // No searcher is above the peer, so the peer never wants its branch.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int tip;
        int expected;
    };
    const std::vector<Case> cases = {
        {"only block 0 shared", {"--blocks", "12", "--branch-at", "0"}, 12, 0},
        {"fork in the middle", {"--blocks", "12", "--branch-at", "7"}, 12, 7},
        {"fork just below the tip", {"--blocks", "12", "--branch-at", "11"}, 12, 11},
        {"no fork, lower tip", {"--blocks", "9"}, 9, 9},
    };
    std::vector<std::unique_ptr<HostProcess>> searchers;
    for (size_t i = 0; i < cases.size(); ++i) {
        searchers.push_back(network->start(static_cast<int>(i) + 2, cases[i].arguments));
        ASSERT_TRUE(searchers.back());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string command =
            "ancestor " + peerIp() + " " + std::to_string(cases[i].tip) + " " + std::to_string(kPeerBlocks);
        EXPECT_EQ(searchers[i]->ask(command), std::vector<std::string>{"ancestor " + std::to_string(cases[i].expected)})
            << searchers[i]->errors();
    }
    EXPECT_TRUE(holdsVerifiedConnection(*peer, NamespaceNet::address(1))) << "the one-shot requests left it alone";
    for (auto& searcher : searchers) EXPECT_TRUE(searcher->quit());
}

TEST_F(ForkSearchTest, AFetchedBlockIsThePeersOwnEncoding) {
    auto searcher = network->start(2, {"--blocks", "12", "--branch-at", "5"});
    ASSERT_TRUE(searcher);
    for (const int height : {0, 5, 6, kPeerBlocks}) {
        SCOPED_TRACE(height);
        const std::string own = peer->ask("raw " + std::to_string(height)).at(0);
        ASSERT_TRUE(own.starts_with("raw ")) << own;
        const std::vector<std::string> fetched =
            searcher->ask("fetch " + peerIp() + " " + std::to_string(height));
        EXPECT_EQ(fetched, std::vector<std::string>{"fetched " + own.substr(4)}) << searcher->errors();
        // Above the fork the searcher's own block is another one.
        const bool shared = height <= 5;
        EXPECT_EQ(searcher->ask("raw " + std::to_string(height)) == std::vector<std::string>{own}, shared);
    }
    EXPECT_TRUE(searcher->quit());
}

}  // namespace
