/*
 * Checks how a node books and sends its block requests: repeats, expired in-flight flags, rejected
 * branches, the in-sync verdict and the choice of a peer. Tests that need a peer register the near
 * end of a loopback pair under a documentation address and read from the far end what the node
 * sent, while its log is captured from stderr and compared as text. Where age matters, a
 * VirtualNetClock is created first and moved by hand. The tests touch syncStates under syncMutex
 * and release it before they call the node again.
 */
#include <chrono>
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
using orvane::test::markTestVerified;
using orvane::test::RawPeer;
using orvane::test::registerTestConnection;
using orvane::test::stderrOf;

// The batch request a peer receives: start and count, big-endian.
std::string batchRequest(int32_t start, int32_t count) {
    // The highest byte goes first, so a start of 10 becomes 00 00 00 0a. The mask drops the sign
    // bits that shifting a negative value brings in.
    std::string bytes;
    for (const int32_t value : {start, count}) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return bytes;
}

class BlockRequestTest : public orvane::test::NetNodeTest {
protected:
    // The pair is declared further down, yet it is ready here: members are initialised before the
    // constructor body runs.
    BlockRequestTest() { registerTestConnection(*net, "192.0.2.1:6000", peer.near.fd()); }

    // The start of the batch request the peer received, or -1 when none arrived.
    int32_t requestedStart() const {
        const auto frame = RawPeer(peer.far.fd()).readFrame(50ms);
        if (!frame) return -1;
        EXPECT_EQ(frame->type, 11);
        EXPECT_EQ(frame->payload.size(), 8u);
        // Compares only the last four bytes, the count, which must equal the node's batch size at
        // this moment. The start passed to batchRequest is a dummy that substr cuts off.
        EXPECT_EQ(frame->payload.substr(4), batchRequest(0, net->adaptiveBatchSize.load()).substr(4));
        // Without the uint8_t casts a byte of 0x80 or more could widen to a negative int and spoil
        // the bytes above it.
        return static_cast<int32_t>((uint8_t(frame->payload[0]) << 24) | (uint8_t(frame->payload[1]) << 16) |
                                    (uint8_t(frame->payload[2]) << 8) | uint8_t(frame->payload[3]));
    }

    bool request(const std::string& key, int32_t start) {
        bool sent = false;
        // Each call replaces lastLog, so an expectation on it covers the latest request alone.
        lastLog = stderrOf([&] { sent = net->requestBlocksFromIndex(key, start); });
        return sent;
    }

    LoopbackPair peer = makeLoopbackPair();
    std::string lastLog;
};

TEST_F(BlockRequestTest, TheSameRequestWithinTwoSecondsIsSentOnce) {
    orvane::test::VirtualNetClock clock;
    net->adaptiveBatchSize.store(100);
    EXPECT_TRUE(request("192.0.2.1:6000", 10));
    EXPECT_EQ(requestedStart(), 10);
    EXPECT_NE(lastLog.find("[SYNC CONTINUOUS] Requesting 100 blocks from 10 via 192.0.2.1:6000\n"), std::string::npos);

    // One millisecond short of the window. The call still returns true although nothing is sent,
    // so true does not prove that a frame went out; the log cuts the age of 1.999 s down to 1 s.
    clock.advance(1999ms);
    EXPECT_TRUE(request("192.0.2.1:6000", 10));
    EXPECT_EQ(lastLog, "[SMART SYNC] Skipping duplicate request for block 10 from 192.0.2.1:6000 (last requested 1s ago)\n");
    EXPECT_EQ(requestedStart(), -1);

    // Another start is no duplicate, even at once. Repeating 11 after exactly 2 s is sent again,
    // so the window excludes its end.
    EXPECT_TRUE(request("192.0.2.1:6000", 11));
    EXPECT_EQ(requestedStart(), 11);
    clock.advance(2s);
    EXPECT_TRUE(request("192.0.2.1:6000", 11));
    EXPECT_EQ(requestedStart(), 11);
}

TEST_F(BlockRequestTest, AKeyWithoutItsOwnConnectionUsesAnotherOfItsIpAndRecordsItThere) {
    EXPECT_TRUE(request("192.0.2.1:9999", 7));
    EXPECT_NE(lastLog.find("[DEBUG requestBlocksFromIndex] Found connection: 192.0.2.1:9999 -> 192.0.2.1:6000\n"),
              std::string::npos);
    EXPECT_EQ(requestedStart(), 7);
    std::lock_guard lock(net->syncMutex);
    EXPECT_FALSE(net->syncStates.contains("192.0.2.1:9999"));
    // Checked before the lookups below, because operator[] would itself create a missing record
    // and hide the failure.
    ASSERT_TRUE(net->syncStates.contains("192.0.2.1:6000"));
    EXPECT_TRUE(net->syncStates["192.0.2.1:6000"].requestInFlight);
    EXPECT_EQ(net->syncStates["192.0.2.1:6000"].requestedStart, 7);
}

TEST_F(BlockRequestTest, NoConnectionOfTheIpSendsNothing) {
    EXPECT_FALSE(request("198.51.100.7:6000", 1));
    EXPECT_EQ(lastLog, "");
    std::lock_guard lock(net->syncMutex);
    // A failed lookup of the connection must not leave a record behind for an address the node
    // cannot reach.
    EXPECT_TRUE(net->syncStates.empty());
}

class QueryOnlyTest : public orvane::test::NetNodeTest {
protected:
    QueryOnlyTest() : NetNodeTest(OrvaneNode::QUERY_ONLY) {}
};

TEST_F(QueryOnlyTest, AQueryOnlyNodeNeverRequestsBlocks) {
    LoopbackPair peer = makeLoopbackPair();
    // With a usable connection in place, the refusal below can come only from the node's mode and
    // not from a missing peer.
    registerTestConnection(*net, "192.0.2.1:6000", peer.near.fd());
    EXPECT_TRUE(net->queryOnly.load());
    EXPECT_FALSE(net->requestBlocksFromIndex("192.0.2.1:6000", 0));
    EXPECT_EQ(RawPeer(peer.far.fd()).read(1, 20ms), std::nullopt);
}

using SyncStateTest = orvane::test::NetNodeTest;

TEST_F(SyncStateTest, OnlyARequestYoungerThanAMinuteCountsAsInFlight) {
    // Must exist before lastRequest is stamped, so that the stamp and the node's later reads share
    // one time line.
    orvane::test::VirtualNetClock clock;
    {
        std::lock_guard lock(net->syncMutex);
        net->syncStates["192.0.2.1:9999"].requestInFlight = true;
        net->syncStates["192.0.2.1:9999"].lastRequest = clock.now();
    }
    clock.advance(59s);
    bool inFlight = false;
    std::string log = stderrOf([&] { inFlight = net->anySyncInFlight(); });
    EXPECT_TRUE(inFlight);
    EXPECT_EQ(log, "[SYNC BARRIER] Active fresh request from 192.0.2.1:9999 (age: 59 seconds)\n");

    // Brings the age to 59 + 2 = 61 s. The query is not read-only: it clears the expired flag,
    // which the last line of the test confirms.
    clock.advance(2s);
    log = stderrOf([&] { inFlight = net->anySyncInFlight(); });
    EXPECT_FALSE(inFlight);
    EXPECT_EQ(log,
              "[SYNC AUTO-RECOVERY] Expired request from 192.0.2.1:9999 (age: 61 seconds) - RESETTING FLAG to allow "
              "new requests\n"
              "[SYNC BARRIER] No active fresh sync requests - allowing mining\n");
    std::lock_guard lock(net->syncMutex);
    EXPECT_FALSE(net->syncStates["192.0.2.1:9999"].requestInFlight);
}

TEST_F(SyncStateTest, AFlagWithoutATimeIsNoPendingRequest) {
    {
        std::lock_guard lock(net->syncMutex);
        net->syncStates["192.0.2.1:9999"].requestInFlight = true;
    }
    // Starts as true so that the false below must come from the call. The record's lastRequest was
    // left at its default.
    bool inFlight = true;
    (void)stderrOf([&] { inFlight = net->anySyncInFlight(); });
    EXPECT_FALSE(inFlight);
}

TEST_F(SyncStateTest, RejectingABranchCreatesTheRecordAndForgetsTheHeight) {
    (void)stderrOf([&] { net->notePeerHeight("192.0.2.1:9999", 40); });
    EXPECT_FALSE(net->isPeerBranchRejected("192.0.2.1:9999"));
    (void)stderrOf([&] { net->rejectPeerBranch("192.0.2.1:9999", 41); });
    EXPECT_TRUE(net->isPeerBranchRejected("192.0.2.1:9999"));
    // The height of 40 noted earlier is gone and -1 stands for unknown. As no other peer has
    // reported a height, the best height falls back to -1 too.
    EXPECT_EQ(net->getPeerHeight("192.0.2.1:9999"), -1);
    EXPECT_EQ(net->bestPeerHeight(), -1);
    std::lock_guard lock(net->syncMutex);
    EXPECT_EQ(net->syncStates["192.0.2.1:9999"].rejectedHeight, 41);
    EXPECT_FALSE(net->syncStates["192.0.2.1:9999"].requestInFlight);
}

TEST_F(SyncStateTest, AnEmptyChainIsNeverInSync) {
    bool inSync = true;
    std::string log = stderrOf([&] { inSync = net->isInSyncWithNetwork(); });
    EXPECT_FALSE(inSync);
    EXPECT_NE(log.find("[SYNC STATUS] No peers connected; the local validated tip remains usable.\n"), std::string::npos);

    LoopbackPair peer = makeLoopbackPair();
    registerTestConnection(*net, "192.0.2.1:6000", peer.near.fd());
    // Now a peer exists but its height is unknown. The verdict stays false because the local chain
    // is empty, and the call also has an effect on the wire: a frame of type 8 reaches the peer.
    log = stderrOf([&] { inSync = net->isInSyncWithNetwork(); });
    EXPECT_FALSE(inSync);
    EXPECT_NE(log.find("[SYNC STATUS] Have peers but their height is unknown; probing without blocking the accepted "
                       "local tip.\n"),
              std::string::npos);
    EXPECT_NE(log.find("[SYNC BARRIER] Local chain empty - BLOCKING MINING\n"), std::string::npos);
    const auto probe = RawPeer(peer.far.fd()).readFrame(1s);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->type, 8);
}

class ParallelSyncTest : public orvane::test::NetNodeTest {
protected:
    void addPeer(const std::string& key, LoopbackPair& pair, int32_t height) {
        registerTestConnection(*net, key, pair.near.fd());
        markTestVerified(*net, key);
        // A negative height means that none is noted, which leaves the peer connected and verified
        // but of unknown height.
        if (height >= 0) (void)stderrOf([&] { net->notePeerHeight(key, height); });
    }

    size_t sync(int32_t start) {
        size_t sent = 0;
        lastLog = stderrOf([&] { sent = net->requestParallelSync(start); });
        return sent;
    }

    // Takes the frame off the socket, so a second call for the same request would answer false.
    static bool asked(const LoopbackPair& pair) { return RawPeer(pair.far.fd()).readFrame(50ms).has_value(); }

    LoopbackPair low = makeLoopbackPair();
    LoopbackPair high = makeLoopbackPair();
    std::string lastLog;
};

TEST_F(ParallelSyncTest, AsksAPeerThatReachesTheStartAndSkipsOnesBelowIt) {
    EXPECT_EQ(sync(5), 0u);
    EXPECT_EQ(lastLog, "[PARALLEL SYNC] No connected peers available\n");

    addPeer("192.0.2.1:9999", low, 3);
    addPeer("198.51.100.7:9999", high, 9);
    // Start 5 lies above the low peer's height of 3 and within the high peer's 9, so exactly one
    // request goes out.
    EXPECT_EQ(sync(5), 1u);
    EXPECT_TRUE(asked(high));
    EXPECT_FALSE(asked(low));
    EXPECT_NE(lastLog.find("[SYNC] Selected peer: 198.51.100.7:9999... requesting from block 5\n"), std::string::npos);
    EXPECT_NE(lastLog.find("[SYNC] Sent 1 request(s)\n"), std::string::npos);
}

TEST_F(ParallelSyncTest, AFullyEvaluatedBranchIsSkippedAndUnknownHeightsStandIn) {
    addPeer("198.51.100.7:9999", high, 9);
    {
        std::lock_guard lock(net->syncMutex);
        OrvaneNode::SyncState& state = net->syncStates["198.51.100.7:9999"];
        // The next index to download, 10, is one past the branch tip of 9: nothing of this branch
        // is left to fetch, although its height of 9 would reach start 5.
        state.branchTip = 9;
        state.commonAncestor = 4;
        state.nextDownloadIndex = 10;
    }
    EXPECT_EQ(sync(5), 0u);
    EXPECT_EQ(lastLog, "[SYNC] No unevaluated peer branch can extend block #5. Waiting for a new tip announcement.\n");

    // Adds a peer without a known height. It is asked in place of the exhausted one, so an unknown
    // height does not rule a peer out.
    addPeer("192.0.2.1:9999", low, -1);
    EXPECT_EQ(sync(5), 1u);
    EXPECT_TRUE(asked(low));
    EXPECT_FALSE(asked(high));
}

}  // namespace
