// Real nodes, each a process of its own in a network of its own: the
// handshake in both directions, the heights each side notes from the
// other's text, the verified sets, and the clean-up on the others when a
// node quits.
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/namespace_net.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::HostProcess;
using orvane::test::NamespaceNet;

// What a host reports of its connections.
struct PeerView {
    std::map<std::string, std::pair<bool, int>> connections;  // key -> verified, noted height
    // Reported by the host on a line of its own, so it can be compared with what the connections
    // say.
    std::set<std::string> verifiedIps;

    // IP -> noted height of its verified connections (every one of them must agree).
    [[nodiscard]] std::map<std::string, int> verifiedHeights() const {
        std::map<std::string, int> heights;
        for (const auto& [key, state] : connections) {
            if (!state.first) continue;
            // Cuts at the first colon, so keys must have the form IPv4:port.
            const std::string ip = key.substr(0, key.find(':'));
            const auto [entry, added] = heights.emplace(ip, state.second);
            // emplace keeps the first height, so a disagreement has to be marked by hand.
            // Connections at 2 and 3 give -2, which no expected map holds, and the comparison
            // fails.
            if (!added && entry->second != state.second) entry->second = -2;
        }
        return heights;
    }
};

PeerView viewOf(HostProcess& host) {
    PeerView view;
    // Reads lines of the form "peer key state height" and "verified-ips ip ip ..."; lines with
    // another tag are passed over.
    for (const std::string& line : host.ask("peers", true)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "peer") {
            std::string key, state;
            // Stays -1 if the line ends before the height.
            int height = -1;
            words >> key >> state >> height;
            view.connections[key] = {state == "verified", height};
        } else if (tag == "verified-ips") {
            for (std::string ip; words >> ip;) view.verifiedIps.insert(ip);
        }
    }
    return view;
}

// Asks until the host's verified IPs and their heights are `expected`, for a few seconds.
PeerView waitForView(HostProcess& host, const std::map<std::string, int>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    PeerView view = viewOf(host);
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<std::string> ips;
        for (const auto& [ip, height] : expected) ips.insert(ip);
        // Both comparisons are exact, so an extra peer keeps the wait going as much as a missing
        // one. An empty `expected` is met as soon as nothing is verified, even if unverified
        // connections remain.
        if (view.verifiedHeights() == expected && view.verifiedIps == ips) return view;
        std::this_thread::sleep_for(50ms);
        view = viewOf(host);
    }
    // On a timeout the last view is returned without a failure, so callers must check it
    // themselves.
    return view;
}

class NodeNetworkTest : public ::testing::Test {
protected:
    void makeNetwork(int hosts) {
        std::string whyNot;
        network = NamespaceNet::create(hosts, whyNot);
        // The skip leaves only this helper, so each test must test IsSkipped() and return before
        // it uses the null network.
        if (!network) GTEST_SKIP() << whyNot;
    }

    std::unique_ptr<HostProcess> startHost(int index, int blocks) {
        return network->start(index, {"--blocks", std::to_string(blocks)});
    }

    // Checks only the host's answer to the command; the handshake has to be awaited separately.
    static void dial(HostProcess& from, int to) {
        EXPECT_EQ(from.ask("dial " + NamespaceNet::address(to)), std::vector<std::string>{"dialled " + NamespaceNet::address(to)});
    }

    // The hosts are locals of the test body, so they are destroyed before the network they run in.
    std::unique_ptr<NamespaceNet> network;
};

TEST_F(NodeNetworkTest, TwoNodesShakeHandsBothWaysNoteEachOthersHeightAndForgetAPeerThatQuits) {
    makeNetwork(2);
    if (IsSkipped()) return;
    const std::string a = NamespaceNet::address(0);
    const std::string b = NamespaceNet::address(1);
    // Equal heights: the nodes sync from each other, so unequal ones would move under the check.
    auto hostA = startHost(0, 2);
    auto hostB = startHost(1, 2);
    ASSERT_TRUE(hostA && hostB);
    // Confirms that two blocks mean height 2, the number the maps below expect.
    EXPECT_EQ(hostB->ask("height"), std::vector<std::string>{"height 2"});

    dial(*hostA, 1);
    EXPECT_EQ(waitForView(*hostA, {{b, 2}}).verifiedHeights(), (std::map<std::string, int>{{b, 2}}))
        << hostA->errors();
    // B did not dial, yet it must verify A over the incoming connection and note its height.
    EXPECT_EQ(waitForView(*hostB, {{a, 2}}).verifiedHeights(), (std::map<std::string, int>{{a, 2}}))
        << hostB->errors();

    dial(*hostB, 0);  // the other way round: a second connection between the two
    const auto twoWays = [](const PeerView& view, const std::string& ip) {
        size_t verified = 0;
        for (const auto& [key, state] : view.connections) verified += state.first && key.starts_with(ip + ":");
        return verified;
    };
    // waitForView cannot tell when the second connection is ready: both share one IP and fold into
    // one map entry, which the first connection already satisfies. So this loop counts verified
    // connections on both sides.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           (twoWays(viewOf(*hostA), b) < 2 || twoWays(viewOf(*hostB), a) < 2)) {
        std::this_thread::sleep_for(50ms);
    }
    const PeerView viewA = viewOf(*hostA);
    EXPECT_EQ(twoWays(viewA, b), 2u) << hostA->errors();
    EXPECT_TRUE(viewA.connections.contains(b + ":9999")) << "the dialled connection carries the node port";
    // Still one entry at 2, which also shows that both connections noted the same height.
    EXPECT_EQ(viewA.verifiedHeights(), (std::map<std::string, int>{{b, 2}}));
    EXPECT_EQ(twoWays(viewOf(*hostB), a), 2u) << hostB->errors();

    EXPECT_TRUE(hostB->quit());
    const PeerView after = waitForView(*hostA, {});
    // Stronger than the wait, which looks only at verified peers: no entry of any state may
    // remain.
    EXPECT_TRUE(after.connections.empty()) << hostA->errors();
    EXPECT_TRUE(after.verifiedIps.empty());
    EXPECT_TRUE(hostA->quit());
}

TEST_F(NodeNetworkTest, ThreeNodesInARingEachVerifyTheOtherTwoAndDropTheOneThatQuits) {
    makeNetwork(3);
    if (IsSkipped()) return;
    const std::string a = NamespaceNet::address(0);
    const std::string b = NamespaceNet::address(1);
    const std::string c = NamespaceNet::address(2);
    auto hostA = startHost(0, 2);
    auto hostB = startHost(1, 2);
    auto hostC = startHost(2, 2);
    ASSERT_TRUE(hostA && hostB && hostC);

    // A dials B, B dials C and C dials A, so three dials link all three pairs and each node has
    // one outgoing and one incoming connection.
    dial(*hostA, 1);
    dial(*hostB, 2);
    dial(*hostC, 0);
    const std::map<std::string, int> seenByA = {{b, 2}, {c, 2}};
    const std::map<std::string, int> seenByB = {{a, 2}, {c, 2}};
    const std::map<std::string, int> seenByC = {{a, 2}, {b, 2}};
    EXPECT_EQ(waitForView(*hostA, seenByA).verifiedHeights(), seenByA) << hostA->errors();
    EXPECT_EQ(waitForView(*hostB, seenByB).verifiedHeights(), seenByB) << hostB->errors();
    EXPECT_EQ(waitForView(*hostC, seenByC).verifiedHeights(), seenByC) << hostC->errors();

    EXPECT_TRUE(hostC->quit());
    const PeerView afterA = waitForView(*hostA, {{b, 2}});
    EXPECT_EQ(afterA.verifiedIps, (std::set<std::string>{b})) << hostA->errors();
    // The verified set would not show a leftover unverified connection to C, so the keys are
    // searched as well.
    for (const auto& [key, state] : afterA.connections) EXPECT_FALSE(key.starts_with(c + ":")) << key;
    const PeerView afterB = waitForView(*hostB, {{a, 0}});
    EXPECT_EQ(afterB.verifiedIps, (std::set<std::string>{a})) << hostB->errors();
    for (const auto& [key, state] : afterB.connections) EXPECT_FALSE(key.starts_with(c + ":")) << key;
    EXPECT_TRUE(hostA->quit());
    EXPECT_TRUE(hostB->quit());
}

}  // namespace
