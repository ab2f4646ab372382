/*
 * Checks what the node reports about its peers and how it budgets messages by sender. The tests
 * put connections and verified marks straight into the node through the support helpers, then read
 * them back through its query methods. Registration and verification are separate states, and the
 * queries differ in which of them they need. Where ages or refills matter, a virtual clock stands
 * in for real time, so the expected seconds are exact.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/net_node_fixture.h"
#include "support/node_access.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::markTestVerified;
using orvane::test::registerTestConnection;
using orvane::test::unregisterTestConnection;
using orvane::test::stderrOf;

using NetworkNodeTest = orvane::test::NetNodeTest;

TEST_F(NetworkNodeTest, AttachesToTheChainStateForItsLifetime) {
    EXPECT_EQ(chain->networkNode.load(), net.get());
    EXPECT_FALSE(net->queryOnly.load());
    EXPECT_EQ(net->adaptiveBatchSize.load(), 64);
    EXPECT_EQ(net->port, 9999);
    (void)stderrOf([&] { net.reset(); });
    // The chain state outlives the node, so a pointer left here after the node's destruction would
    // dangle.
    EXPECT_EQ(chain->networkNode.load(), nullptr);
}

TEST_F(NetworkNodeTest, ConnectedPeersAreTheVerifiedRegisteredKeysInKeyOrder) {
    registerTestConnection(*net, "198.51.100.7:9999", 101);
    registerTestConnection(*net, "192.0.2.1:7000", 102);
    registerTestConnection(*net, "192.0.2.1:6000", 103);
    markTestVerified(*net, "198.51.100.7:9999");
    markTestVerified(*net, "192.0.2.1:7000");
    markTestVerified(*net, "203.0.113.1:9999");  // verified once, no longer registered
    const ChainNetwork& seenByChain = *net;
    EXPECT_EQ(seenByChain.getConnectedPeers(), (std::vector<std::string>{"192.0.2.1:7000", "198.51.100.7:9999"}));
    EXPECT_EQ(net->getVerifiedPeers(), (std::vector<std::string>{"192.0.2.1", "198.51.100.7", "203.0.113.1"}));
}

TEST_F(NetworkNodeTest, IsConnectedToComparesNormalisedIps) {
    registerTestConnection(*net, "192.0.2.1:6000", 101);
    registerTestConnection(*net, "[2001:db8::1]:9999", 102);
    EXPECT_TRUE(net->isConnectedTo("192.0.2.1"));
    EXPECT_TRUE(net->isConnectedTo("::ffff:192.0.2.1"));
    EXPECT_TRUE(net->isConnectedTo("[2001:db8::1]"));
    EXPECT_FALSE(net->isConnectedTo("192.0.2.10"));
    EXPECT_FALSE(net->isConnectedTo("192.0.2.1:6000")) << "an address, not a key";
}

TEST_F(NetworkNodeTest, DisplayInfoDescribesARegisteredConnection) {
    // Created before the connections are registered, so that the later 90 s advance is their whole
    // age.
    orvane::test::VirtualNetClock clock;
    OrvaneNode::PeerDisplayInfo info;
    EXPECT_FALSE(net->getPeerDisplayInfo("192.0.2.1:6000", info));

    registerTestConnection(*net, "198.51.100.7:9999", 100, false);
    registerTestConnection(*net, "192.0.2.1:6000", 101, true);
    markTestVerified(*net, "192.0.2.1:6000");
    (void)stderrOf([&] { net->notePeerHeight("192.0.2.1:6000", 12); });
    clock.advance(90s);
    ASSERT_TRUE(net->getPeerDisplayInfo("192.0.2.1:6000", info));
    // Session ids follow the order of registration, and this peer was registered second.
    EXPECT_EQ(info.sessionId, 2u);
    EXPECT_TRUE(info.hasConnectionTime);
    EXPECT_TRUE(info.inbound);
    EXPECT_TRUE(info.verified);
    EXPECT_GT(info.connectedSince, 1700000000);
    EXPECT_EQ(info.connectedSeconds, 90);
    EXPECT_EQ(info.peerHeight, 12);
    EXPECT_EQ(info.localHeight, -1);
    EXPECT_EQ(info.latencyMs, 0.0);
    EXPECT_EQ(info.secondsSinceLastPong, -1) << "no PING_ACK yet";
    EXPECT_EQ(info.reputation, 0);

    {
        // The runtime map is shared state of the node, so even a test writes it under its mutex;
        // the block releases the lock before the queries below.
        std::unique_lock lock(net->peerRuntimeMutex);
        net->peerRuntime["192.0.2.1:6000"] = {12.5, 3, clock.now() - 7s};
    }
    ASSERT_TRUE(net->getPeerDisplayInfo("192.0.2.1:6000", info));
    EXPECT_EQ(info.latencyMs, 12.5);
    EXPECT_EQ(info.reputation, 3);
    EXPECT_EQ(info.secondsSinceLastPong, 7);
    EXPECT_EQ(net->getPeerLatency("192.0.2.1:6000"), 12.5);
    EXPECT_EQ(net->getPeerReputation("192.0.2.1:6000"), 3);
    EXPECT_EQ(net->getPeerReputation("198.51.100.7:9999"), 0);

    // The same struct is reused on purpose: the height 12 and pong age 7 of the first peer must be
    // overwritten with -1.
    ASSERT_TRUE(net->getPeerDisplayInfo("198.51.100.7:9999", info));
    EXPECT_FALSE(info.inbound);
    EXPECT_FALSE(info.verified);
    EXPECT_EQ(info.peerHeight, -1);
    EXPECT_EQ(info.secondsSinceLastPong, -1);

    unregisterTestConnection(*net, "192.0.2.1:6000");
    EXPECT_FALSE(net->getPeerDisplayInfo("192.0.2.1:6000", info));
}

TEST_F(NetworkNodeTest, AFullRateTableNeverCostsANewcomerItsHandshakeAndAnIpv6Slash64IsOneHost) {
    orvane::test::VirtualNetClock clock;
    // One HELLO from each of 4096 addresses of 127.1.0.0/20, again every 15 minutes.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4096; ++i) {
            (void)net->allowMessageFrom("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 5.0);
        }
        EXPECT_TRUE(net->allowMessageFrom("127.0.0." + std::to_string(5 + round), 5.0)) << round;
        clock.advance(900s);
    }
    // Twenty handshakes from the whole of fd00::/64, however many of its addresses send them.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(net->allowMessageFrom("fd00::1:" + std::to_string(i), 5.0)) << i;
    // Same first 64 bits as the twenty senders above, so their shared budget is already spent
    // although this address has sent nothing.
    EXPECT_FALSE(net->allowMessageFrom("fd00::2:1", 5.0));
    EXPECT_TRUE(net->allowMessageFrom("fd00:0:0:1::1", 5.0)) << "the next /64 is another host";
}

TEST_F(NetworkNodeTest, ConnectionsOfOneIpShareOneRateBucket) {
    orvane::test::VirtualNetClock clock;
    // Twenty messages at 5.0 take 100 from the bucket, and the virtual clock stands still
    // meanwhile, so a slow run cannot refill it.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(net->allowMessageFrom("192.0.2.1", 5.0)) << i;
    EXPECT_FALSE(net->allowMessageFrom("192.0.2.1", 5.0));
    EXPECT_TRUE(net->allowMessageFrom("198.51.100.7", 5.0));
    // Half a second brings the bucket to at least 5.0 but less than 10.0: one more message passes
    // and the next is refused.
    clock.advance(500ms);
    EXPECT_TRUE(net->allowMessageFrom("192.0.2.1", 5.0));
    EXPECT_FALSE(net->allowMessageFrom("192.0.2.1", 5.0));
}

}  // namespace
