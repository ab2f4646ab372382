/*
 * Checks how a node tracks the heights its peers report and how it asks for fresh ones. Reports
 * and removals go straight into the node, and both the stored values and the exact log text are
 * compared, so a changed best height must be logged and an unchanged one must not. The probe tests
 * register loopback sockets as connections, call the probe and read the far ends to see which
 * peers were asked.
 */
#include <chrono>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"
#include "support/raw_peer.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::RawPeer;
using orvane::test::registerTestConnection;

using PeerHeightsTest = orvane::test::NetNodeTest;

TEST_F(PeerHeightsTest, HeightsFollowReportsAndTheBestIsTheirMaximum) {
    EXPECT_EQ(net->bestNetworkHeight.load(), -1);

    EXPECT_EQ(stderrOf([&] { net->notePeerHeight("192.0.2.1:9999", 0); }),
              "[SYNC STATUS] Best live peer height: -1 -> 0 (from 1 peers)\n")
        << "a new peer's height counts as changed from 0";
    EXPECT_EQ(stderrOf([&] { net->notePeerHeight("192.0.2.1:9999", 5); }),
              "[SYNC] Peer 192.0.2.1:9999 height: 0 -> 5\n"
              "[SYNC STATUS] Best live peer height: 0 -> 5 (from 1 peers)\n");
    // A report of -1 writes nothing and must not replace the stored 5, which the getPeerHeight
    // check below confirms.
    EXPECT_EQ(stderrOf([&] { net->notePeerHeight("192.0.2.1:9999", -1); }), "");
    // 3 is below the best of 5, so only the peer's own line appears and no status line.
    EXPECT_EQ(stderrOf([&] { net->notePeerHeight("198.51.100.7:9999", 3); }),
              "[SYNC] Peer 198.51.100.7:9999 height: 0 -> 3\n");
    EXPECT_EQ(net->bestNetworkHeight.load(), 5);
    EXPECT_EQ(net->getPeerHeight("192.0.2.1:9999"), 5);
    EXPECT_EQ(net->getPeerHeight("203.0.113.1:9999"), -1);

    // The maximum is taken again over the peers that remain, so it falls from 5 to 3.
    EXPECT_EQ(stderrOf([&] { net->removePeerHeight("192.0.2.1:9999"); }),
              "[SYNC] Removed peer 192.0.2.1:9999 height from tracking\n"
              "[SYNC STATUS] Best live peer height: 5 -> 3 (from 1 peers)\n");
    EXPECT_EQ(stderrOf([&] { net->removePeerHeight("192.0.2.1:9999"); }),
              "[SYNC] Removed peer 192.0.2.1:9999 height from tracking\n");
    EXPECT_EQ(stderrOf([&] { net->removePeerHeight("198.51.100.7:9999"); }),
              "[SYNC] Removed peer 198.51.100.7:9999 height from tracking\n"
              "[SYNC STATUS] Best live peer height: 3 -> -1 (from 0 peers)\n");
    EXPECT_EQ(net->bestNetworkHeight.load(), -1);
}

// 2147483647 would become 2147483648 if rounded through a float.
TEST_F(PeerHeightsTest, TheLargestHeightIsKeptExactly) {
    (void)stderrOf([&] { net->notePeerHeight("192.0.2.1:9999", INT32_MAX); });
    EXPECT_EQ(net->bestNetworkHeight.load(), INT32_MAX);
}

// Two connections of one IP, one of another, and a dead entry of a third.
class HeightProbeTest : public orvane::test::NetNodeTest {
protected:
    HeightProbeTest() {
        // Port 7000 goes in before 6000, so the probe must pick by key order, not by order of
        // registration.
        registerTestConnection(*net, "192.0.2.1:7000", laterKey.near.fd());
        registerTestConnection(*net, "192.0.2.1:6000", firstKey.near.fd());
        registerTestConnection(*net, "198.51.100.7:9999", otherIp.near.fd());
        registerTestConnection(*net, "203.0.113.1:9999", -1);
    }

    // Reading consumes the frame, so a later call sees only a newer probe.
    static bool probed(const LoopbackPair& pair) {
        const auto frame = RawPeer(pair.far.fd()).readFrame(50ms);
        return frame && frame->type == 8 && frame->payload.empty();
    }

    LoopbackPair firstKey = makeLoopbackPair();
    LoopbackPair laterKey = makeLoopbackPair();
    LoopbackPair otherIp = makeLoopbackPair();
};

TEST_F(HeightProbeTest, EachIpIsProbedOnceThroughItsFirstKeyAtMostEveryTwoSeconds) {
    orvane::test::VirtualNetClock clock;
    const std::string log = stderrOf([&] { net->probeLatestHeights(); });
    EXPECT_TRUE(probed(firstKey));
    EXPECT_FALSE(probed(laterKey));
    EXPECT_TRUE(probed(otherIp));
    EXPECT_NE(log.find("[SYNC BARRIER] Probing latest block heights from 2 unique IP addresses...\n"), std::string::npos);
    EXPECT_NE(log.find("[SYNC BARRIER] Sent latest height probe to IP 192.0.2.1 (via 192.0.2.1:6000)\n"),
              std::string::npos);
    EXPECT_NE(log.find("[SYNC BARRIER] Latest height probe requests sent to 2 unique peers\n"), std::string::npos);

    clock.advance(1s);
    EXPECT_EQ(stderrOf([&] { net->probeLatestHeights(); }), "");
    EXPECT_FALSE(probed(firstKey));
    // Exactly 2 s after the first probe: the silent call at 1 s must not have restarted the wait.
    clock.advance(1s);
    (void)stderrOf([&] { net->probeLatestHeights(); });
    EXPECT_TRUE(probed(firstKey));
    EXPECT_TRUE(probed(otherIp));
}

// Not even the opening line with the address count may appear.
TEST_F(PeerHeightsTest, AProbeWithoutConnectionsSaysNothing) {
    EXPECT_EQ(stderrOf([&] { net->probeLatestHeights(); }), "");
}

}  // namespace
