#include <string>

#include <gtest/gtest.h>

#include "net/PeerKeys.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"

namespace {

using orvane::test::stderrOf;
using AdmissionTest = orvane::test::NetNodeTest;

// Distinct IPs, so that only the limit under test can refuse.
std::string ipNumber(int i) { return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

// Fake socket numbers: registration only records them.
constexpr int kSocketBase = 100000;

TEST_F(AdmissionTest, DirectionLimitsAndTheTotalLimit) {
    int n = 0;
    for (; n < 80; ++n) {
        ASSERT_TRUE(net->registerConnection(ipNumber(n) + ":5000", ipNumber(n), kSocketBase + n, true)) << n;
    }
    EXPECT_FALSE(net->registerConnection(ipNumber(n) + ":5000", ipNumber(n), kSocketBase + n, true)) << "81st inbound";
    for (; n < 125; ++n) {
        ASSERT_TRUE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << n;
    }
    EXPECT_FALSE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << "46th outbound";
    EXPECT_EQ(net->peerSockets.size(), 125u);
    EXPECT_EQ(net->inboundCount, 80u);
    EXPECT_EQ(net->outboundCount, 45u);

    // Direction counts that fell behind the table (a forced reconnection
    // zeroes them while old threads end) must not let a 126th in.
    net->inboundCount = 0;
    net->outboundCount = 0;
    EXPECT_FALSE(net->registerConnection(ipNumber(n) + ":5000", ipNumber(n), kSocketBase + n, true)) << "126th";
    EXPECT_FALSE(net->registerConnection(ipNumber(n) + ":9999", ipNumber(n), kSocketBase + n, false)) << "126th";
    EXPECT_EQ(net->peerSockets.size(), 125u);

    net->inboundCount = 80;
    net->outboundCount = 45;
    orvane::test::unregisterTestConnection(*net, ipNumber(0) + ":5000");
    EXPECT_TRUE(net->registerConnection(ipNumber(n) + ":5000", ipNumber(n), kSocketBase + n, true)) << "125th again";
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
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        const size_t before = net->peerSockets.size();
        EXPECT_EQ(net->registerConnection(step.key, step.ip, 7, step.inbound), step.admitted);
        EXPECT_EQ(net->peerSockets.size(), before + (step.admitted ? 1 : 0));
    }
    EXPECT_EQ(net->connectionsPerIp.at("192.0.2.1"), 3);
    EXPECT_EQ(net->connectionsPerIp.at("192.0.2.2"), 1);
    EXPECT_EQ(net->connectionsPerIp.at("2001:db8::1"), 1);
    EXPECT_EQ(net->inboundCount, 4u);
    EXPECT_EQ(net->outboundCount, 1u);
    EXPECT_TRUE(net->connectionInfo.at("192.0.2.1:5001").inbound);
    EXPECT_FALSE(net->connectionInfo.at("192.0.2.1:9999").inbound);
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
