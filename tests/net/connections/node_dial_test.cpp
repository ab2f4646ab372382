/*
 * Checks which hosts connectToPeer turns down and what forceReconnectSyncPeers tears down. The
 * refusal tests capture stderr during one dial and compare it with the expected text, so the log
 * line shows which rule refused the host. The tables also require requestSockets to stay empty, as
 * a refused dial must not leave a socket behind. The reconnect tests first fill the node's tables
 * through registration and direct writes, then look at what is left after the call.
 */
#include <sys/socket.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "chain/BanEntry.h"
#include "net/AddressClass.h"
#include "support/loopback.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"
#include "support/raw_peer.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::RawPeer;
using orvane::test::registerTestConnection;
using orvane::test::stderrOf;

using DialTest = orvane::test::NetNodeTest;

// None of these may open a socket: each would reach this node itself (the
// listener binds every local address) or is no unicast peer at all.
TEST_F(DialTest, RefusesHostsThatAreThisNodeOrNoPeer) {
    ASSERT_TRUE(net->ownAddresses.setExternalAddress("198.51.100.40"));
    const struct {
        const char* host;
        const char* line;
    } cases[] = {
        {"127.0.0.1", "[SKIP] Avoiding self-connection to localhost (127.0.0.1)\n"},
        {"127.0.0.11", "[SKIP] Avoiding self-connection to localhost (127.0.0.11)\n"},
        {"::1", "[SKIP] Avoiding self-connection to localhost (::1)\n"},
        {"::ffff:127.0.0.5", "[SKIP] Avoiding self-connection to localhost (::ffff:127.0.0.5)\n"},
        {"localhost", "[SKIP] Avoiding self-connection to localhost (localhost)\n"},
        {"0.0.0.0", "[SKIP] Avoiding self-connection to unspecified address (0.0.0.0)\n"},
        {"::", "[SKIP] Avoiding self-connection to unspecified address (::)\n"},
        {"224.0.0.1", "[SKIP] Not dialling multicast address (224.0.0.1)\n"},
        {"ff02::1", "[SKIP] Not dialling multicast address (ff02::1)\n"},
        {"255.255.255.255", "[SKIP] Not dialling broadcast address (255.255.255.255)\n"},
        {"198.51.100.40", "[SKIP] Avoiding self-connection to own address (198.51.100.40)\n"},
        {"::ffff:198.51.100.40", "[SKIP] Avoiding self-connection to own address (::ffff:198.51.100.40)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(stderrOf([&] { net->connectToPeer(c.host, 9999); }), c.line);
        EXPECT_TRUE(net->requestSockets.empty());
        EXPECT_TRUE(net->peerSockets.empty());
    }
}

TEST_F(DialTest, RefusesEveryAddressOfTheHostsInterfaces) {
    for (const std::string& address : interfaceAddresses()) {
        SCOPED_TRACE(address);
        const std::string log = stderrOf([&] { net->connectToPeer(address, 9999); });
        // Only the start is compared, because the rest of the line names the kind of address and
        // the address itself. Searching back from position 0 can match nowhere else, so any other
        // text gives npos.
        EXPECT_EQ(log.rfind("[SKIP] Avoiding self-connection to ", 0), 0u) << log;
    }
}

TEST_F(DialTest, AConnectedKeyABannedHostAndANameAreNotDialled) {
    // The key has to carry port 9999, the port dialled below, for the first row to count as
    // already connected.
    ASSERT_TRUE(registerTestConnection(*net, "192.0.2.7:9999", 4000, false));
    (void)stderrOf([&] { chain->banIp("192.0.2.8", BanSeverity::MEDIUM, "test"); });
    // The match on "localhost" is case-sensitive: the lower-case name is skipped as this node in
    // the test above, while "LOCALHOST" falls through to the numeric parse and fails there.
    const struct {
        const char* host;
        const char* line;
    } cases[] = {
        {"192.0.2.7", "[INFO OrvaneNode] Already connected to peer: 192.0.2.7:9999\n"},
        {"192.0.2.8", "[WARN OrvaneNode] Peer is banned: 192.0.2.8\n"},
        // Only numeric hosts are dialled: a name never reaches the resolver.
        {"seed.example.org", "[ERROR OrvaneNode] Invalid IPv4 address: seed.example.org\n"},
        {"LOCALHOST", "[ERROR OrvaneNode] Invalid IPv4 address: LOCALHOST\n"},
        {"1:2:3", "[ERROR OrvaneNode] Invalid IPv6 address: 1:2:3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(stderrOf([&] { net->connectToPeer(c.host, 9999); }), c.line);
        EXPECT_TRUE(net->requestSockets.empty()) << "the socket of a refused dial stays open";
    }
    // Still the one connection registered at the start: dialling its key again neither replaced it
    // nor added a second.
    EXPECT_EQ(net->peerSockets.size(), 1u);
}

class ForceReconnectTest : public orvane::test::NetNodeTest {
protected:
    orvane::test::VirtualNetClock clock;  // the 1 s pause passes at once
};

TEST_F(ForceReconnectTest, DropsEveryConnectionAndItsStateButDialsNoLoopbackPeer) {
    // Real socket pairs, not made-up numbers: the node gets the near ends, and the far ends stay
    // here to observe the close.
    LoopbackPair first = orvane::test::makeLoopbackPair();
    LoopbackPair second = orvane::test::makeLoopbackPair();
    ASSERT_TRUE(registerTestConnection(*net, "127.0.0.1:40001", first.near.fd(), true));
    ASSERT_TRUE(registerTestConnection(*net, "[::1]:40002", second.near.fd(), false));
    orvane::test::markTestVerified(*net, "127.0.0.1:40001");
    // Entries for both peers, so that the checks for empty maps below have something to prove.
    net->syncStates["127.0.0.1:40001"] = {};
    net->peerHeights["127.0.0.1:40001"] = 5;
    net->pingSentAt["127.0.0.1:40001"] = netSteadyNow();
    net->peerRuntime["[::1]:40002"] = {};

    const std::string log = stderrOf([&] { net->forceReconnectSyncPeers(); });
    // The exact match also shows that no loopback peer was dialled during the call, since
    // connectToPeer would have added a [SKIP] line.
    EXPECT_EQ(log,
              "[SYNC RECOVERY] Force reconnecting all peers to reset dead sockets...\n"
              "[SYNC RECOVERY] Closed 2 connections. Reconnecting in 1 second...\n"
              "[SYNC RECOVERY] Reconnection initiated. Sync should resume shortly.\n");
    EXPECT_EQ(clock.pauses(), 1);
    EXPECT_TRUE(RawPeer(first.far.fd()).sawClose(1s));
    EXPECT_TRUE(RawPeer(second.far.fd()).sawClose(1s));
    EXPECT_TRUE(net->peerSockets.empty());
    EXPECT_TRUE(net->connectionInfo.empty());
    EXPECT_TRUE(net->connectionsPerIp.empty());
    EXPECT_EQ(net->inboundCount + net->outboundCount, 0u);
    // Session numbers outlast their connections; stale ones are dropped at the next registration.
    EXPECT_EQ(net->peerSessionIds.size(), 2u);
    EXPECT_TRUE(net->verifiedPeers.empty() && net->verifiedIps.empty());
    EXPECT_TRUE(net->syncStates.empty() && net->peerHeights.empty());
    EXPECT_TRUE(net->pingSentAt.empty() && net->peerRuntime.empty());
    EXPECT_FALSE(net->reconnectInProgress.load());
    // Registration is refused while reconnectInProgress is set, so this shows the node takes
    // connections again.
    EXPECT_TRUE(net->registerConnection("127.0.0.1:40003", "127.0.0.1", 4001, true));
}

TEST_F(ForceReconnectTest, DoesNothingWhileAnotherRunsOrOnceStopped) {
    // Registered before the flag is set, because registration would be refused afterwards.
    ASSERT_TRUE(registerTestConnection(*net, "127.0.0.1:40001", 4000, true));
    net->reconnectInProgress.store(true);
    EXPECT_EQ(stderrOf([&] { net->forceReconnectSyncPeers(); }), "");
    EXPECT_EQ(net->peerSockets.size(), 1u);
    // Cleared so that the second call can be held back by networkRunning alone.
    net->reconnectInProgress.store(false);
    // Only the flag is changed: stop() would empty peerSockets, and the size check below could not
    // tell who did it.
    net->networkRunning.store(false);
    EXPECT_EQ(stderrOf([&] { net->forceReconnectSyncPeers(); }), "");
    EXPECT_EQ(net->peerSockets.size(), 1u);
}

}  // namespace
