#include <string>

#include <gtest/gtest.h>

#include "net/PeerKeys.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"

namespace {

using orvane::test::markTestVerified;
using orvane::test::stderrOf;

class AdmissionTest : public orvane::test::NetNodeTest {
protected:
    // A fresh network node on the same chain state.
    void recreateNetwork() {
        net.reset();
        net = std::make_unique<OrvaneNode>(9999, *chain, OrvaneNode::FULL_NODE);
        net->stopBestPeerBroadcastSystem();
    }
};

// Distinct IPs, so that only the limit under test can refuse.
std::string ipNumber(int i) { return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

// Fake socket numbers: registration only records them.
constexpr int kSocketBase = 100000;

TEST_F(AdmissionTest, DirectionLimitsAndTheTotalLimit) {
    int n = 0;
    for (; n < 80; ++n) {
        ASSERT_TRUE(net->registerConnection(ipNumber(n) + ":5000", ipNumber(n), kSocketBase + n, true)) << n;
        markTestVerified(*net, ipNumber(n) + ":5000");
    }
    for (; n < 125; ++n) {
        ASSERT_TRUE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << n;
    }
    EXPECT_FALSE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << "46th outbound";
    EXPECT_EQ(net->peerSockets.size(), 125u);
    EXPECT_EQ(net->inboundCount, 80u);
    EXPECT_EQ(net->outboundCount, 45u);

    // An 81st inbound connection takes the place of another: the places stay
    // 80 and the connections 125, counting the one that is ending.
    EXPECT_TRUE(net->registerConnection(ipNumber(n) + ":5000", ipNumber(n), kSocketBase + n, true)) << "81st inbound";
    EXPECT_EQ(net->inboundCount, 80u);
    ASSERT_EQ(net->evictedConnections.size(), 1u);
    EXPECT_EQ(net->peerSockets.size() - net->evictedConnections.size(), 125u);
    ++n;

    // Direction counts that fell behind the table (a forced reconnection
    // zeroes them while old threads end) must not let a 126th in.
    net->inboundCount = 0;
    net->outboundCount = 0;
    EXPECT_FALSE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << "126th";
    EXPECT_EQ(net->peerSockets.size() - net->evictedConnections.size(), 125u);

    net->outboundCount = 45;
    orvane::test::unregisterTestConnection(*net, ipNumber(100) + ":9999");
    EXPECT_TRUE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << "125th again";
}

TEST_F(AdmissionTest, PerIpLimitAndDuplicateKeys) {
    const struct {
        const char* key;
        const char* ip;
        bool inbound;
        bool admitted;
    } steps[] = {
        {"192.0.2.1:5001", "192.0.2.1", true, true},
        {"192.0.2.1:5001", "192.0.2.1", false, false},           // the same key, either direction
        {"192.0.2.1:5002", "::ffff:192.0.2.1", true, true},      // the mapped form is the same IP
        {"192.0.2.1:9999", "192.0.2.1", false, true},            // outbound counts for the IP too
        {"192.0.2.1:5003", "192.0.2.1", true, false},            // a 4th from one IP
        {"192.0.2.2:5003", "192.0.2.2", true, true},             // another IP still comes in
        {"[2001:db8::1]:5000", "2001:db8::1", true, true},
        {"[2001:db8::1]:5000", "[2001:db8::1]", true, false},
        {"[2001:db8::2]:5000", "2001:db8::2", true, true},             // a /64 is one host:
        {"[2001:db8::3]:5000", "2001:db8::3", true, true},
        {"[2001:db8::ffff:4]:5000", "2001:db8::ffff:4", true, false},  // a 4th address of it is refused
        {"[2001:db8:0:1::4]:5000", "2001:db8:0:1::4", true, true},     // the next /64 is another host
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        const size_t before = net->peerSockets.size();
        EXPECT_EQ(net->registerConnection(step.key, step.ip, 7, step.inbound), step.admitted);
        EXPECT_EQ(net->peerSockets.size(), before + (step.admitted ? 1 : 0));
    }
    EXPECT_EQ(net->connectionsPerIp.at("192.0.2.1"), 3);
    EXPECT_EQ(net->connectionsPerIp.at("192.0.2.2"), 1);
    EXPECT_EQ(net->connectionsPerIp.at("2001:db8::/64"), 3);
    EXPECT_EQ(net->inboundCount, 7u);
    EXPECT_EQ(net->outboundCount, 1u);
    EXPECT_TRUE(net->connectionInfo.at("192.0.2.1:5001").inbound);
    EXPECT_FALSE(net->connectionInfo.at("192.0.2.1:9999").inbound);
}

// Every inbound place held by a few network groups: connections that never
// send a byte (three from each of 27 addresses), connections that shook
// hands and idle, both at once, and a /64. A newcomer from another group is
// admitted each time, keeps its place however often they reconnect, and
// what gives way is always theirs.
TEST_F(AdmissionTest, AFewNetworkGroupsCannotKeepANewcomerOut) {
    const struct Case {
        const char* name;
        int addresses;
        bool verified;   // the attackers complete their handshakes
        bool mixed;      // every other one does
        bool sixtyFour;  // the addresses are of one IPv6 /64
    } cases[] = {
        {"silent, 27 addresses of one /16", 27, false, false, false},
        {"shook hands and idle, 27 addresses", 27, true, false, false},
        {"half of each, 4 addresses of 4 groups", 4, false, true, false},
        {"one /64", 64, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)stderrOf([&] { recreateNetwork(); });
        int socket = kSocketBase;
        int reconnects = 0;
        // An attacker's connection from address `a`; false once refused.
        const auto attack = [&](int a) {
            const std::string ip = c.sixtyFour        ? "2001:db8:5:6::" + std::to_string(a + 1)
                                   : c.addresses == 4 ? std::to_string(10 + a) + ".1.0.1"
                                                      : "10.1.0." + std::to_string(a + 1);
            const std::string key = (c.sixtyFour ? "[" + ip + "]" : ip) + ":" + std::to_string(20000 + reconnects++);
            if (!net->registerConnection(key, ip, socket++, true)) return false;
            if (c.verified || (c.mixed && reconnects % 2 == 0)) markTestVerified(*net, key);
            return true;
        };
        (void)stderrOf([&] {
            for (int round = 0; round < 30; ++round) {
                for (int a = 0; a < c.addresses; ++a) (void)attack(a);
            }
        });
        const std::string newcomer = "203.0.113.5:40000";
        EXPECT_TRUE(net->registerConnection(newcomer, "203.0.113.5", socket++, true)) << "the newcomer comes in";
        (void)stderrOf([&] {
            for (int again = 0; again < 200; ++again) (void)attack(again % c.addresses);
        });
        EXPECT_TRUE(net->peerSockets.contains(newcomer));
        EXPECT_FALSE(net->evictedConnections.contains(newcomer)) << "and keeps its place";
        if (c.sixtyFour) {
            EXPECT_EQ(net->connectionsPerIp.at("2001:db8:5:6::/64"), 3) << "a /64 is one host";
        }
    }
}

TEST_F(AdmissionTest, SessionNumbersRiseAndStaleOnesGoAtTheNextRegistration) {
    ASSERT_TRUE(net->registerConnection("192.0.2.1:1", "192.0.2.1", 7, true));
    ASSERT_TRUE(net->registerConnection("192.0.2.2:1", "192.0.2.2", 8, true));
    EXPECT_FALSE(net->registerConnection("192.0.2.2:1", "192.0.2.2", 8, true));  // a refusal uses no number
    EXPECT_EQ(net->peerSessionIds.at("192.0.2.1:1"), 1u);
    EXPECT_EQ(net->peerSessionIds.at("192.0.2.2:1"), 2u);

    // A connection thread's end leaves its number behind until the next registration.
    {
        std::lock_guard lock(net->connectionsMutex);
        net->peerSockets.erase("192.0.2.1:1");
    }
    ASSERT_TRUE(net->registerConnection("192.0.2.3:1", "192.0.2.3", 9, true));
    EXPECT_FALSE(net->peerSessionIds.contains("192.0.2.1:1"));
    EXPECT_EQ(net->peerSessionIds.at("192.0.2.3:1"), 3u);
    ASSERT_TRUE(net->registerConnection("192.0.2.1:1", "192.0.2.1", 10, true));
    EXPECT_EQ(net->peerSessionIds.at("192.0.2.1:1"), 4u);  // a returning key gets a new number
}

TEST_F(AdmissionTest, NothingIsAdmittedWhileReconnectingOrOnceStopped) {
    net->reconnectInProgress.store(true);
    EXPECT_FALSE(net->registerConnection("192.0.2.1:1", "192.0.2.1", 7, true));
    net->reconnectInProgress.store(false);
    EXPECT_TRUE(net->registerConnection("192.0.2.1:1", "192.0.2.1", 7, true));
    (void)stderrOf([&] { net->stop(); });
    EXPECT_FALSE(net->registerConnection("192.0.2.2:1", "192.0.2.2", 8, false));
    EXPECT_TRUE(net->peerSockets.empty());
    EXPECT_EQ(net->nextSessionId, 1u);
}

}  // namespace
