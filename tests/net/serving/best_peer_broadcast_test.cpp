// Announcements to peers registered on loopback pairs, read at the far end:
// block INV bytes, TRANSACTION frames, pings, the tip offered to peers that
// are behind, the best-peer judgement and the cycle's timing of both.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/sync/BestPeerLoop.h"
#include "net/wire/ChainDataWire.h"
#include "support/node_access.h"
#include "support/raw_peer.h"
#include "support/virtual_net_clock.h"
#include "support/serving_fixture.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::RawPeer;
using orvane::test::ReceivedFrame;
using orvane::test::ServingTest;

// One connection as the test sees it: the near end goes to the node and the far end is read here.
// `raw` is built from `pair`'s far descriptor, and members are initialised in declaration order,
// so `pair` must stay declared before it.
struct Peer {
    std::string key;
    LoopbackPair pair = makeLoopbackPair();
    RawPeer raw{pair.far.fd()};

    // Every frame that arrives within a short wait.
    [[nodiscard]] std::vector<ReceivedFrame> frames() const {
        // The first frame gets 100 ms to arrive and each later one 20 ms, so a silent peer costs
        // 100 ms. Frames are consumed as they are read: a second call returns only what came
        // since.
        std::vector<ReceivedFrame> got;
        while (auto frame = raw.readFrame(got.empty() ? 100ms : 20ms)) got.push_back(std::move(*frame));
        return got;
    }
};

class BroadcastTest : public ServingTest {
protected:
    // Registers the near end under `key`. With `verified` false the connection stays registered
    // but is not marked as past the handshake. The returned reference is good until `peers` is
    // cleared.
    Peer& addPeer(const std::string& key, bool verified = true) {
        peers.push_back(std::make_unique<Peer>(Peer{key}));
        EXPECT_TRUE(orvane::test::registerTestConnection(*net, key, peers.back()->pair.near.fd()));
        if (verified) orvane::test::markTestVerified(*net, key);
        return *peers.back();
    }
    // Held by pointer so that a `Peer&` from an earlier addPeer() stays valid when the vector
    // grows.
    std::vector<std::unique_ptr<Peer>> peers;
};

// The payload a TRANSACTION frame is expected to carry, taken from the transaction's own
// serialize(), so frames are compared byte for byte.
std::string serialized(const Transaction& tx) {
    std::ostringstream out(std::ios::binary);
    tx.serialize(out);
    return out.str();
}

// Matches a whole line, not a part of one, and lets other log lines stand beside it.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(BroadcastTest, BlockIsAnnouncedAsInvWithItsHashToVerifiedPeersOnly) {
    open(2);
    Peer& a = addPeer("192.0.2.1:9999");
    Peer& b = addPeer("192.0.2.2:9999");
    Peer& pending = addPeer("192.0.2.3:9999", false);
    const Block& block = blocks().back();

    const auto lines = linesOf([&] { net->broadcastNewBlock(block); });
    // Three peers are registered, yet both numbers are 2: the unverified one counts neither as
    // reached nor as a target.
    EXPECT_TRUE(contains(lines, "[BLOCK BROADCAST] Announced accepted block #2 (" + block.hash.substr(0, 16) +
                                    "...) to 2/2 peers; full data will be served on GET_DATA."));
    for (const Peer* peer : {&a, &b}) {
        const auto got = peer->frames();
        ASSERT_EQ(got.size(), 1u) << peer->key;
        EXPECT_EQ(got[0].type, toByte(MessageType::INV));
        // One byte of value 1, then the hash as text rather than as raw bytes.
        EXPECT_EQ(got[0].payload, std::string("\x01", 1) + block.hash);
    }
    EXPECT_TRUE(pending.frames().empty()) << "no handshake, no announcement";
}

TEST_F(BroadcastTest, BlockWithAMalformedHashIsNotAnnounced) {
    open(1);
    Peer& a = addPeer("192.0.2.1:9999");
    // Three ways to be malformed: an upper-case digit, one character too few, and the right length
    // with a letter that is not a hex digit. Writing 'A' over the first character spoils the hash
    // whatever it began with.
    for (const std::string& hash : {[&] {
                                        std::string upper = blocks().back().hash;
                                        upper[0] = 'A';
                                        return upper;
                                    }(),
                                    blocks().back().hash.substr(1), std::string(64, 'g')}) {
        Block block = blocks().back();
        block.hash = hash;
        // The whole log is compared, so the refusal has to be the only line and no announcement
        // may follow it.
        EXPECT_EQ(linesOf([&] { net->broadcastNewBlock(block); }),
                  std::vector<std::string>{"[BLOCK BROADCAST] Refusing block #1 with a malformed hash."})
            << hash;
    }
    // One read covers all three rounds, since a frame sent in any of them would still be queued
    // here.
    EXPECT_TRUE(a.frames().empty());
}

TEST_F(BroadcastTest, TransactionGoesToEveryConnectedPeerAsItsSerializedBytes) {
    open(1);
    const Transaction& tx = blocks().back().transactions.front();
    // Has to run before the first addPeer(), while the node has no connection to send to.
    EXPECT_EQ(linesOf([&] { net->broadcastNewTransaction(tx); }), std::vector<std::string>{}) << "no peer: silent";

    Peer& a = addPeer("192.0.2.1:9999");
    Peer& b = addPeer("192.0.2.2:9999");
    const std::string bytes = serialized(tx);
    const auto lines = linesOf([&] { net->broadcastNewTransaction(tx); });
    EXPECT_TRUE(contains(lines, "[P2P] Broadcasted TRANSACTION to 2 peers (" + std::to_string(bytes.size()) + " bytes)"));
    for (const Peer* peer : {&a, &b}) {
        const auto got = peer->frames();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, toByte(MessageType::TRANSACTION));
        EXPECT_EQ(got[0].payload, bytes);
    }
}

TEST_F(BroadcastTest, PingAllPeersRecordsTheSendTimeAndSendsAnEmptyPing) {
    open(0);
    Peer& a = addPeer("192.0.2.1:9999");
    (void)linesOf([&] { net->pingAllPeers(); });
    const auto got = a.frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, toByte(MessageType::PING));
    EXPECT_EQ(got[0].payload, "");
    // `pingSentAt` is guarded by `pingMutex`; the lock is taken only after the frames have been
    // read, so it is not held during that wait.
    std::lock_guard lock(net->pingMutex);
    EXPECT_TRUE(net->pingSentAt.contains(a.key));
}

// A peer whose socket takes nothing more: it stopped reading long ago. The
// kernel moves queued bytes to the far end's buffer a moment after they were
// written, so the filling goes on until a pause frees no more room.
void fillUntilFull(const LoopbackPair& pair) {
    // Small buffers on both ends keep the number of bytes needed to fill the connection low.
    orvane::test::setSmallBuffers(pair.near.fd());
    orvane::test::setSmallBuffers(pair.far.fd());
    const std::string unread(4096, 'u');  // nobody reads it: it need not be frames
    for (int idle = 0; idle < 3;) {
        bool took = false;
        while (::send(pair.near.fd(), unread.data(), unread.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
        // Any accepted byte resets the count, so the loop ends only after three passes in a row, 5
        // ms apart, in which the socket took nothing.
        idle = took ? 0 : idle + 1;
        std::this_thread::sleep_for(5ms);
    }
}

// Non-readers sorted before the readers, on the thread that accepted the
// block: each used to hold the broadcast for its whole write deadline.
TEST_F(BroadcastTest, PeersThatDoNotReadCostEveryBroadcastABoundedTimeHoweverManyTheyAre) {
    open(1);
    const Block& block = blocks().back();
    const Transaction& tx = block.transactions.front();
    struct Kind {
        const char* name;
        MessageType type;
        std::function<void()> broadcast;
    };
    // The lambdas hold `block` and `tx` by reference; both outlive the loops below.
    const Kind kinds[] = {
        {"block", MessageType::INV, [&] { net->broadcastNewBlock(block); }},
        {"transaction", MessageType::TRANSACTION, [&] { net->broadcastNewTransaction(tx); }},
        {"ping", MessageType::PING, [&] { net->pingAllPeers(); }},
    };
    orvane::test::VirtualNetClock clock;
    for (const Kind& kind : kinds) {
        // Zero is the baseline. Ten and thirty must meet the same limit, which a wait spent on one
        // peer after another would outgrow.
        for (const int nonReaders : {0, 10, 30}) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(nonReaders) + " non-readers");
            std::vector<std::string> silentKeys;
            for (int i = 0; i < nonReaders; ++i) {
                Peer& silent = addPeer("192.0.2." + std::to_string(10 + i) + ":9999");
                fillUntilFull(silent.pair);
                silentKeys.push_back(silent.key);
            }
            std::vector<Peer*> readers;
            for (int i = 0; i < 3; ++i) readers.push_back(&addPeer("198.51.100." + std::to_string(1 + i) + ":9999"));

            // Taken after the sockets are filled and the peers registered, so only the broadcast
            // itself is measured.
            const NetTime begun = clock.now();
            (void)linesOf(kind.broadcast);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - begun);
            std::printf("%s broadcast with %d non-readers: %lld ms of net time\n", kind.name, nonReaders,
                        static_cast<long long>(took.count()));
            EXPECT_LE(took, OrvaneNode::kBroadcastFinishTime);
            for (const Peer* reader : readers) {
                const auto got = reader->frames();
                ASSERT_EQ(got.size(), 1u) << reader->key;
                EXPECT_EQ(got[0].type, toByte(kind.type));
            }
            // Passed by, not cut off: nothing of the frame went out, so the stream is whole.
            {
                // A key still in `peerSockets` shows that the node kept the connection although it
                // could not write to it.
                std::lock_guard lock(net->connectionsMutex);
                for (const std::string& key : silentKeys) EXPECT_TRUE(net->peerSockets.contains(key)) << key;
            }
            // The next round uses the same addresses again, and addPeer() expects each
            // registration to succeed, so the old ones have to go first.
            for (const std::string& key : silentKeys) orvane::test::unregisterTestConnection(*net, key);
            for (const Peer* reader : readers) orvane::test::unregisterTestConnection(*net, reader->key);
            peers.clear();
        }
    }
}

// Tip 12: a peer is offered the tip when it is at least 10 blocks behind.
TEST_F(BroadcastTest, TipIsOfferedToAtMostThreePeersAtLeastTenBehindAndNotWhenTheTipMoved) {
    struct Case {
        const char* name;
        std::vector<int32_t> heights;  // of peers 192.0.2.1, .2, ...
        int32_t offeredHeight;
        std::vector<bool> offered;
    };
    // With the tip at 12, height 2 is exactly 10 behind and is offered, while height 3 is 9 behind
    // and is not. In the second row all five are far enough behind, but the first three get the
    // offer, even though the fourth, at 0, is further back than the third, at 2. In the third row
    // the gaps from 11 would do (11 and 10); the offer fails because the tip is 12.
    const std::vector<Case> cases = {
        {"only the peer 12 behind", {2, 3, 7}, 12, {true, false, false}},
        {"three of five", {0, 1, 2, 0, 1}, 12, {true, true, true, false, false}},
        {"the tip moved", {0, 1}, 11, {false, false}},
        {"no height", {0}, 0, {false}},
    };
    open(12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers.clear();
        {
            // A row may have fewer peers than the one before: without this, the heights of peers 3
            // to 5 from the second row would still count in the third.
            std::lock_guard lock(net->heightsMutex);
            net->peerHeights.clear();
        }
        for (size_t i = 0; i < c.heights.size(); ++i) {
            const std::string key = "192.0.2." + std::to_string(i + 1) + ":9999";
            orvane::test::unregisterTestConnection(*net, key);
            addPeer(key);
            // Released at the end of each iteration, so the lock is not held during the next
            // addPeer() or the offer itself.
            std::lock_guard lock(net->heightsMutex);
            net->peerHeights[key] = c.heights[i];
        }
        (void)linesOf([&] { net->offerBlocksToPeersBehind(c.offeredHeight); });
        for (size_t i = 0; i < c.heights.size(); ++i) {
            const auto got = peers[i]->frames();
            if (!c.offered[i]) {
                EXPECT_TRUE(got.empty()) << peers[i]->key;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << peers[i]->key;
            EXPECT_EQ(got[0].type, toByte(MessageType::LATEST_BLOCK_INFO_RESPONSE));
            EXPECT_EQ(got[0].payload, orvane::net::serializeLatestBlockInfo(12, blocks().back().hash));
        }
    }
}

// Tip 10. A peer's claim counts only once the block it delivered is the tip or above it.
TEST_F(BroadcastTest, BestPeerNeedsARegisteredConnectionAndNoHigherPeerThatDeliveredTheTip) {
    struct Case {
        const char* name;
        int registered;     // none verified
        int32_t claimed;    // by 192.0.2.1; -1 for no claim
        int32_t delivered;  // its highest block that extended the tip; -1 for none
        bool expected;
    };
    // The tip is 10. Claim 11 with delivery 10 gives false: the peer is higher and its block
    // reached the tip. Claim 10 is not higher, so the answer is true. With delivery 9, or none,
    // claim 11 is ignored and the answer stays true.
    const Case cases[] = {
        {"no connection", 0, -1, -1, false},
        {"two unverified connections, no heights", 2, -1, -1, true},
        {"the peer that delivered the tip claims one more", 1, 11, 10, false},
        {"the peer that delivered the tip claims no more", 1, 10, 10, true},
        {"a peer one higher that delivered no block", 1, 11, -1, true},
        {"a peer one higher whose last block is below the tip", 1, 11, 9, true},
    };
    open(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers.clear();
        // Rows must not see each other's state. The fourth row notes a delivery of 10; were it
        // still remembered in the fifth, that row's claim of 11 would count and turn the answer to
        // false.
        for (const char* key : {"192.0.2.1:9999", "192.0.2.2:9999"}) {
            orvane::test::unregisterTestConnection(*net, key);
            (void)linesOf([&] { net->removePeerHeight(key); });
        }
        for (int i = 0; i < c.registered; ++i) addPeer("192.0.2." + std::to_string(i + 1) + ":9999", false);
        (void)linesOf([&] {
            net->notePeerHeight("192.0.2.1:9999", c.claimed);
            if (c.delivered >= 0) net->noteDeliveredBlock("192.0.2.1:9999", c.delivered);
        });
        // Starts as the wrong answer, so the check fails unless amITheBestPeer() really sets it.
        bool answer = !c.expected;
        const auto lines = linesOf([&] { answer = net->amITheBestPeer(); });
        EXPECT_EQ(answer, c.expected);
        if (c.registered == 0) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "[BEST PEER] Cannot determine best peer status (0 peers connected, height=10)"});
        }
    }
}

// The cycle checks at once, then not again before 30 s; it re-probes heights after 300 s.
TEST_F(BroadcastTest, CycleAnnouncesTheTipEveryThirtySecondsAndReprobesEveryFiveMinutes) {
    open(12);
    Peer& behind = addPeer("192.0.2.1:9999");
    net->notePeerHeight(behind.key, 1);
    BestPeerLoopState state;
    const NetTime start = std::chrono::steady_clock::now();
    // Counts the re-probe interval from `start`, which puts the first re-probe at 300 s and keeps
    // it out of the earlier cycles.
    state.lastReprobe = start;

    // Time is passed in as `start + at`, so minutes of schedule run without sleeping. Each call
    // also drains the peer, so a result holds the frames of that one cycle, in the order sent.
    const auto typesAfterCycleAt = [&](std::chrono::seconds at) {
        (void)linesOf([&] { net->runBestPeerCycle(state, start + at); });
        std::vector<uint8_t> types;
        for (const ReceivedFrame& frame : behind.frames()) types.push_back(frame.type);
        return types;
    };
    const std::vector<uint8_t> announce = {toByte(MessageType::INV), toByte(MessageType::LATEST_BLOCK_INFO_RESPONSE)};
    EXPECT_EQ(typesAfterCycleAt(0s), announce) << "the first cycle checks";
    EXPECT_EQ(typesAfterCycleAt(29s), std::vector<uint8_t>{});
    EXPECT_EQ(typesAfterCycleAt(30s), announce);

    net->noteDeliveredBlock(behind.key, 12);  // the peer that delivered the tip claims more:
    net->notePeerHeight(behind.key, 13);      // no announcement, only the re-probe
    // More than 30 s have passed since the last announcement, but the peer now claims 13 against a
    // tip of 12 that it delivered, so the node is not the best peer and stays silent. The re-probe
    // is still one second away.
    EXPECT_EQ(typesAfterCycleAt(299s), std::vector<uint8_t>{});
    EXPECT_EQ(typesAfterCycleAt(300s), std::vector<uint8_t>{toByte(MessageType::GET_LATEST_BLOCK_INFO)});
    // The peer is still ahead, so nothing is announced, and the last re-probe was only 30 s ago.
    EXPECT_EQ(typesAfterCycleAt(330s), std::vector<uint8_t>{});
}

TEST_F(BroadcastTest, StopEndsTheStartDelayAtOnceAndAStartedSystemStartsOnce) {
    open(0);
    const auto begun = std::chrono::steady_clock::now();
    (void)linesOf([&] {
        // Start and stop are each called twice: the repeated call must return without harm,
        // whether the system is already running or already stopped.
        net->startBestPeerBroadcastSystem();
        net->startBestPeerBroadcastSystem();
        net->stopBestPeerBroadcastSystem();
        net->stopBestPeerBroadcastSystem();
    });
    // The start delay is 10 s; a stop that waited it out would take that long.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    // Not joinable means that stop left no thread behind to be joined later.
    EXPECT_FALSE(net->bestPeerThread.joinable());
}

}  // namespace
