// The connection loop against a raw peer over loopback, with a virtual clock
// standing in for the minutes between passes: the handshake exchange byte for
// byte, refusals, the handshake and silence limits, the tick and the
// ChainGuard tag, a time jump, the rate limit, bans, unknown types, the
// clean-up of the tables, and a handler that throws.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/InFlightSlot.h"
#include "net/io/InboundBudget.h"
#include "net/connections/MessageDispatch.h"
#include "net/connections/PeerConnection.h"
#include "support/net_node_fixture.h"
#include "support/raw_peer.h"
#include "support/served_connection.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::frameBytes;
using orvane::test::goodHandshakeText;
using orvane::test::ServedConnection;

constexpr auto kWait = 3s;  // real time a step may take before the test calls it lost

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the far end sees first within `within`: nothing, bytes, or the close.
enum class FarEvent { Nothing, Data, Closed };

// Waits up to `within` of real time and reports the first thing to arrive. A timeout or a failed
// poll counts as Nothing. Bytes queued ahead of a close are reported as Data, so a test that
// expects Closed has to read earlier frames first.
FarEvent firstEvent(int fd, std::chrono::milliseconds within) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(within.count())) <= 0) return FarEvent::Nothing;
    char byte = 0;
    // Peeking leaves the byte in the socket, so a frame can still be read whole afterwards. Both
    // an orderly end (0) and an error such as a reset (-1) count as Closed.
    const ssize_t result = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return result > 0 ? FarEvent::Data : FarEvent::Closed;
}

// Standard error of the whole test, the loop threads' lines included.
class LogCapture {
public:
    // Ends the capture; call once every loop of interest has returned.
    const std::string& text() {
        // The first call takes the text and drops the capture, and later calls return the stored
        // copy. Lines written after the first call are therefore missing from it.
        if (capture_) {
            text_ = capture_->text();
            capture_.reset();
        }
        return text_;
    }

private:
    std::optional<orvane::test::StderrCapture> capture_{std::in_place};
    std::string text_;
};

// The tests share one rhythm: bring a connection to a known state with a handshake, move the
// virtual clock by hand, then wait in real time for the effect at the far end. The helpers here
// only wait or read and do not move the clock, so a test's own advances decide which timers are
// due.
class ConnectionLoopTest : public orvane::test::NetNodeTest {
protected:
    // Reads the two frames of one tick and returns the GET_LATEST_BLOCK_INFO payload.
    static std::string readTick(const ServedConnection& connection) {
        const auto ping = connection.peer().readFrame(kWait);
        // A fatal assertion needs a void function, so a missing frame is recorded as a failure and
        // a marker is returned that cannot pass for the empty probe.
        EXPECT_TRUE(ping.has_value()) << "no PING";
        if (!ping) return "<none>";
        EXPECT_EQ(ping->type, toByte(MessageType::PING));
        EXPECT_EQ(ping->payload, "");
        const auto probe = connection.peer().readFrame(kWait);
        EXPECT_TRUE(probe.has_value()) << "no GET_LATEST_BLOCK_INFO";
        if (!probe) return "<none>";
        EXPECT_EQ(probe->type, toByte(MessageType::GET_LATEST_BLOCK_INFO));
        return probe->payload;
    }

    // Waits until the loop has read every byte sent so far and finished the
    // message they carried (it has read the clock for its next pass).
    void waitUntilServed(const ServedConnection& connection) const {
        // Counts bytes still unread at the node's end of the socket. A failing ioctl also ends
        // this wait.
        int unread = 1;
        while (::ioctl(connection.nearFd(), FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
        // A single further read could belong to a pass already under way, so two are awaited. The
        // count belongs to the clock, not to a connection, so this suits a test with one running
        // loop. Nothing limits the wait, so the loop must still be alive.
        const int reads = clock.reads();
        while (clock.reads() < reads + 2) std::this_thread::yield();
    }

    static FarEvent eventAt(const ServedConnection& connection, std::chrono::milliseconds within) {
        return firstEvent(connection.farFd(), within);
    }

    LogCapture log;  // before the clock and the connections, so it outlives their lines
    orvane::test::VirtualNetClock clock;
};

TEST_F(ConnectionLoopTest, AHelloIsAnsweredByteForByteWithTheOwnTextAndAPeerListHoldingThePeersOwnIp) {
    // The second argument makes the connection inbound (true) or one the node dialled (false),
    // which decides the table counter it adds to and the greeting the peer is expected to send.
    ServedConnection connection(*net, true);
    // The first argument picks HELLO (false) or HELLO_ACK (true), and the second is the announced
    // height, found again by getPeerHeight below.
    connection.sendGoodHandshake(false, 5);
    const std::string expected = frameBytes(toByte(MessageType::HELLO_ACK), net->myHandshakePayload()) +
                                 frameBytes(toByte(MessageType::PEER_LIST), "127.0.0.1");
    // Both frames are compared as one string, so their order and framing count as much as their
    // payloads. Only as many bytes as expected are read, which is why the next check looks for
    // anything beyond them.
    EXPECT_EQ(connection.peer().read(expected.size(), kWait), expected);
    EXPECT_EQ(eventAt(connection, 50ms), FarEvent::Nothing) << "nothing else follows";
    EXPECT_EQ(net->getPeerHeight(connection.key()), 5);
    {
        std::lock_guard lock(net->verifiedMutex);
        EXPECT_TRUE(net->verifiedPeers.contains(connection.key()));
        EXPECT_TRUE(net->verifiedIps.contains("127.0.0.1"));
    }
    // The loop has to end before the log is read, because reading it stops the capture and later
    // lines would be lost.
    connection.endFromPeer();
    EXPECT_TRUE(contains(log.text(), "[CONSENSUS OK] Peer " + connection.key() + " has matching consensus hash\n"));
}

TEST_F(ConnectionLoopTest, AHelloAckIsFollowedByAnEmptyHeightProbeAndThePeerList) {
    ServedConnection connection(*net, false);
    connection.sendGoodHandshake(true, 11);
    const std::string expected = frameBytes(toByte(MessageType::GET_LATEST_BLOCK_INFO), "") +
                                 frameBytes(toByte(MessageType::PEER_LIST), "127.0.0.1");
    EXPECT_EQ(connection.peer().read(expected.size(), kWait), expected);
    // The height is read straight after the answer without a wait, so it must be stored before the
    // last frame goes out.
    EXPECT_EQ(net->getPeerHeight(connection.key()), 11);
    connection.endFromPeer();
    const std::string& text = log.text();
    EXPECT_TRUE(contains(text, "[IMMEDIATE SYNC] Sent height probe to peer " + connection.key() + " after HELLO_ACK\n"));
    EXPECT_TRUE(contains(text, "[VERIFIED] Peer 127.0.0.1 completed Orvane handshake [OK]\n"));
}

TEST_F(ConnectionLoopTest, ARefusedHandshakeClosesWithoutAnswerBanOrStrike) {
    std::string other = Block::calculateConsensusHash();
    // Changes one character whatever it was, so the hash keeps its length and form but no longer
    // matches.
    other[0] = other[0] == '0' ? '1' : '0';
    // One case for each way to fail: a foreign hash, a missing field, a height too large for a
    // 64-bit integer and a negative height. The last travels as a HELLO_ACK, so that direction is
    // covered as well.
    const std::vector<std::pair<MessageType, std::string>> refusals = {
        {MessageType::HELLO, "1;;5;" + other},
        {MessageType::HELLO, "1;;5"},
        {MessageType::HELLO, "1;;99999999999999999999;" + Block::calculateConsensusHash()},
        {MessageType::HELLO_ACK, "1;;-2;" + Block::calculateConsensusHash()},
    };
    for (const auto& [type, text] : refusals) {
        SCOPED_TRACE(text);
        ServedConnection connection(*net, type == MessageType::HELLO);
        connection.peer().sendFrame(toByte(type), text);
        // Closed has to be the first event: a single byte of an answer would show up as Data.
        EXPECT_EQ(eventAt(connection, kWait), FarEvent::Closed);
        connection.endFromPeer();
        std::lock_guard lock(net->verifiedMutex);
        EXPECT_FALSE(net->verifiedPeers.contains(connection.key()));
        EXPECT_TRUE(net->verifiedIps.empty());
    }
    EXPECT_FALSE(chain->isBanned("127.0.0.1"));
    std::lock_guard lock(chain->banMutex);
    // This asks more than the ban check above: after all the refusals the list holds no entry for
    // the IP at all.
    EXPECT_TRUE(chain->banList.empty());
}

TEST_F(ConnectionLoopTest, AnUnverifiedConnectionWritesNothingAndEndsAtTheFirstPassFifteenSecondsIn) {
    // Taken before the connection exists, so the wait below counts only reads made since then.
    const int readsBefore = clock.reads();
    ServedConnection connection(*net, true);
    // The handshake limit counts from the loop's start: let it start first.
    while (clock.reads() < readsBefore + 3) std::this_thread::yield();
    // Ten seconds is the tick interval of a verified connection, so a loop that ignored the
    // missing handshake would write here.
    clock.advance(10s);
    EXPECT_EQ(eventAt(connection, 150ms), FarEvent::Nothing) << "no tick before the handshake";
    // 10 000 + 4999 = 14 999 ms is still inside the limit. The millisecond that follows makes 15
    // 000, and the limit itself already closes.
    clock.advance(4999ms);
    EXPECT_EQ(eventAt(connection, 150ms), FarEvent::Nothing);
    clock.advance(1ms);
    EXPECT_EQ(eventAt(connection, kWait), FarEvent::Closed);
    connection.endFromPeer();
    EXPECT_TRUE(contains(log.text(), "[SECURITY P2P] Handshake timeout from " + connection.key() + ". Closing.\n"));
    std::lock_guard lock(net->connectionsMutex);
    EXPECT_FALSE(net->peerSockets.contains(connection.key()));
}

TEST_F(ConnectionLoopTest, AVerifiedConnectionTicksEveryTenSeconds) {
    ServedConnection connection(*net, true);
    connection.verifyInbound();
    // One millisecond short of the interval. The next step reaches exactly 10 000 ms, which is
    // enough for a tick.
    clock.advance(9999ms);
    EXPECT_EQ(eventAt(connection, 100ms), FarEvent::Nothing);
    clock.advance(1ms);
    EXPECT_EQ(readTick(connection), "") << "no ChainGuard model: an empty probe";
    {
        std::lock_guard lock(net->pingMutex);
        // An exact comparison works because the virtual clock has not moved since the tick was
        // sent.
        EXPECT_EQ(net->pingSentAt[connection.key()], clock.now());
    }
    clock.advance(10s);
    EXPECT_EQ(readTick(connection), "");
}

TEST_F(ConnectionLoopTest, AReadyModelsTagGoesWithTheFirstTickAndAtMostOncePerThirtySeconds) {
    // The model is installed before the loop thread starts and removed after it has ended, so the
    // pointer does not change under a running loop.
    chain->chainGuard = std::make_unique<ChainGuardNeural>();
    ASSERT_TRUE(chain->chainGuard->initialize());
    ASSERT_TRUE(chain->chainGuard->status().ready);
    ServedConnection connection(*net, true);
    connection.verifyInbound();
    const std::string tag = ChainGuardNeural::requestTag();
    // The ticks fall at 10, 20, up to 70 seconds. The tag goes out at 10, and then at 40 and 70,
    // each time 30 seconds after the last one. The ticks between still probe, with an empty
    // payload.
    const std::vector<std::string> probes = {tag, "", "", tag, "", "", tag};
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i + 1));
        clock.advance(10s);
        EXPECT_EQ(readTick(connection), probes[i]);
    }
    connection.endFromPeer();
    chain->chainGuard.reset();
}

TEST_F(ConnectionLoopTest, SilenceEndsAVerifiedConnectionAtThreeHundredSecondsUnlessItAnswers) {
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers each PING" : "silent");
        ServedConnection connection(*net, true);
        connection.verifyInbound();
        // 29 ticks bring the clock to 290 seconds. Time moves in tick-sized steps because an
        // advance of minutes in one go is taken for a time jump and restarts the timers. Reading
        // every tick also keeps old frames from hiding the close from eventAt.
        for (int tick = 1; tick <= 29; ++tick) {
            clock.advance(10s);
            (void)readTick(connection);
            if (answers) connection.peer().sendFrame(toByte(MessageType::PING_ACK), "");
        }
        // 290 000 + 9999 = 299 999 ms of silence, the last moment at which the silent peer is
        // still kept.
        clock.advance(9999ms);
        EXPECT_EQ(eventAt(connection, 100ms), FarEvent::Nothing);
        // At 300 000 ms a tick is due as well as the silence limit. The silent peer still receives
        // both frames of the tick and sees the close after them. The other peer last answered
        // around the previous tick, so it is far from the limit.
        clock.advance(1ms);
        (void)readTick(connection);
        if (answers) {
            EXPECT_EQ(eventAt(connection, 150ms), FarEvent::Nothing);
            clock.advance(10s);
            (void)readTick(connection);
        } else {
            EXPECT_EQ(eventAt(connection, kWait), FarEvent::Closed);
        }
        connection.endFromPeer();
    }
    const std::string& text = log.text();
    const size_t first = text.find("[WARN P2P] No traffic from ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(contains(text, " for 300000 ms. Closing.\n"));
    EXPECT_EQ(text.find("[WARN P2P] No traffic from ", first + 1), std::string::npos) << "only the silent one";
}

TEST_F(ConnectionLoopTest, AfterAJumpOfMinutesTheTimersRestartWithoutTickOrClose) {
    ServedConnection connection(*net, true);
    connection.verifyInbound();
    // 400 seconds are past both the 10-second tick and the 300-second silence limit, so without
    // the restart this pass would write or close.
    clock.advance(400s);
    EXPECT_EQ(eventAt(connection, 150ms), FarEvent::Nothing);
    // Nine seconds after the jump nothing is due yet, and the one second that follows completes a
    // full interval.
    clock.advance(9s);
    EXPECT_EQ(eventAt(connection, 100ms), FarEvent::Nothing) << "the tick counts from the jump";
    clock.advance(1s);
    EXPECT_EQ(readTick(connection), "");
    connection.endFromPeer();
    EXPECT_TRUE(contains(log.text(), "[WARN P2P] Time jump detected! (Possible sleep/hibernate). Resetting timers for " +
                                         connection.key() + "\n"));
    EXPECT_FALSE(contains(log.text(), "No traffic"));
}

TEST_F(ConnectionLoopTest, ARateLimitedFrameIsDroppedUnansweredAndTheConnectionStays) {
    ServedConnection connection(*net, true);
    connection.verifyInbound();  // the HELLO took 5 of the 100 tokens
    // TX_ACCEPTED is a reply no connection thread handles: 5 tokens and an "Unknown msg" line.
    for (int i = 0; i < 18; ++i) connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), "x");
    // 5 tokens for the first HELLO and 18 * 5 = 90 for the unknown frames leave 5. The clock has
    // not moved since, so nothing was refilled.
    connection.verifyInbound();  // the last 5 tokens: still answered
    connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), "x");
    connection.sendGoodHandshake(false);  // dropped: no HELLO_ACK
    // The loop must have dropped both frames before time moves. Otherwise the advance could refill
    // the bucket first, and the HELLO would be answered ahead of the tick.
    waitUntilServed(connection);
    clock.advance(10s);
    EXPECT_EQ(readTick(connection), "") << "the next frame is the tick, not an answer";
    connection.verifyInbound();  // ten seconds refilled the bucket
    connection.endFromPeer();
    const std::string& text = log.text();
    // 62 is TX_ACCEPTED and 18 is HELLO, the two frames sent after the bucket ran empty.
    EXPECT_TRUE(contains(text, "[RLIMIT] Dropping msg type 62 from 127.0.0.1 (cost=5, rate exceeded)\n"));
    EXPECT_TRUE(contains(text, "[RLIMIT] Dropping msg type 18 from 127.0.0.1 (cost=5, rate exceeded)\n"));
}

TEST_F(ConnectionLoopTest, AConnectionTheNodeDialledIsNeverRefusedByTheInboundTableButHasABucketOfItsOwn) {
    // Inbound crowds have emptied the buckets of the peer's host and group.
    while (net->allowMessageFrom("127.0.0.1", 5.0)) {
    }
    ServedConnection connection(*net, false);
    connection.sendGoodHandshake(true, 11);
    const std::string expected = frameBytes(toByte(MessageType::GET_LATEST_BLOCK_INFO), "") +
                                 frameBytes(toByte(MessageType::PEER_LIST), "127.0.0.1");
    ASSERT_EQ(connection.peer().read(expected.size(), kWait), expected) << "the HELLO_ACK was refused";
    // A peer it dialled still sends no faster than one host: 100 tokens, then drops.
    for (int i = 0; i < 19; ++i) connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), "x");
    // The first HELLO_ACK and the 19 frames took 5 + 95 = 100 tokens, so this one finds the bucket
    // empty and is dropped. It is type 19 in the log.
    connection.sendGoodHandshake(true, 11);
    // A dropped frame brings no answer to wait for, so the loop's progress is watched instead
    // before the peer hangs up.
    waitUntilServed(connection);
    connection.endFromPeer();
    const std::string& text = log.text();
    EXPECT_TRUE(contains(text, "[VERIFIED] Peer 127.0.0.1 completed Orvane handshake [OK]\n"));
    // All 19 frames fitted into the connection's own bucket, although the inbound buckets for this
    // IP had been drained.
    EXPECT_FALSE(contains(text, "[RLIMIT] Dropping msg type 62"));
    EXPECT_TRUE(contains(text, "[RLIMIT] Dropping msg type 19 from 127.0.0.1 (cost=5, rate exceeded)\n"));
}

TEST_F(ConnectionLoopTest, AFrameFromABannedIpEndsTheConnection) {
    ServedConnection connection(*net, true);
    connection.verifyInbound();
    chain->banIp("127.0.0.1", BanSeverity::MEDIUM, "test ban");
    // The ban was set from outside while the connection was idle. This frame makes the loop look
    // at it, and the check has to come before the message is dispatched.
    connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), "x");
    EXPECT_EQ(eventAt(connection, kWait), FarEvent::Closed);
    connection.endFromPeer();
    const std::string& text = log.text();
    EXPECT_TRUE(contains(text, "[SECURITY P2P] Closing " + connection.key() + ": banned IP.\n"));
    EXPECT_FALSE(contains(text, "Unknown msg 62")) << "a banned IP's message is not served";
}

// A handler that does nothing but give its sender a strike. Strikes go to the IP, not to the
// connection, so a ban that follows holds for the address.
void strikeSender(OrvaneNode& net, PeerConnection& connection, const InboundMessage&) {
    net.node.addStrike(connection.ip, "test strike");
}

TEST_F(ConnectionLoopTest, TheStrikeThatBansAlsoDisconnects) {
    // The route is changed in a local table, and the loop gets a pointer to it. The table is
    // declared before the connection so that it outlives the loop thread using it.
    MessageDispatchTable table = messageDispatchTable();
    table.route(MessageType::TX_ACCEPTED, strikeSender);
    ServedConnection connection(*net, true, &table);
    connection.verifyInbound();
    // Two strikes stay below the ban and the third reaches it. The answered handshake in between
    // shows that both were handled and the connection was kept.
    for (int i = 0; i < 2; ++i) connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), "");
    connection.verifyInbound();  // two strikes: still served
    connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), "");
    // No further frame is sent, so the ban has to be noticed after the handler returns and not
    // just when the next message arrives.
    EXPECT_EQ(eventAt(connection, kWait), FarEvent::Closed) << "closed right after the banning message";
    connection.endFromPeer();
    EXPECT_TRUE(chain->isBanned("127.0.0.1"));
    EXPECT_TRUE(contains(log.text(), "[SECURITY P2P] Closing " + connection.key() + ": banned IP.\n"));
}

TEST_F(ConnectionLoopTest, RepliesThatOnlyOneShotSocketsReadAreUnknownHereAndKeepTheConnection) {
    ServedConnection connection(*net, true);
    connection.verifyInbound();
    const std::vector<MessageType> replies = {
        MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4, MessageType::HEADERS,        MessageType::MERKLE_PROOF,
        MessageType::MEMPOOL_ADDRESS_STATE,       MessageType::TX_ACCEPTED,    MessageType::REQUEST_ERROR,
        MessageType::ADDRESS_HISTORY,             MessageType::TX_STATUS,
    };
    for (const MessageType type : replies) connection.peer().sendFrame(toByte(type), "reply");
    // Frames are handled in order, so an answer here means all the replies before it have been
    // read and none ended the connection.
    connection.verifyInbound();
    connection.endFromPeer();
    const std::string& text = log.text();
    for (const MessageType type : replies) {
        EXPECT_TRUE(contains(text, "[WARN handleClient] Unknown msg " + std::to_string(toByte(type)) + " from " +
                                       connection.key() + "\n"))
            << static_cast<int>(toByte(type));
    }
}

TEST_F(ConnectionLoopTest, EndingOneOfTwoConnectionsOfAnIpKeepsTheIpVerifiedAndEndingTheLastRemovesIt) {
    // One inbound and one dialled connection share the IP, so a clean-up that lowered the wrong
    // counter would show.
    ServedConnection first(*net, true);
    ServedConnection second(*net, false);
    first.verifyInbound();
    second.sendGoodHandshake(true);
    (void)second.peer().readFrame(kWait);  // height probe
    (void)second.peer().readFrame(kWait);  // peer list
    // The tick gives both connections an entry in pingSentAt, so the clean-up of that table can be
    // checked for each.
    clock.advance(10s);
    (void)readTick(first);
    (void)readTick(second);
    {
        std::lock_guard lock(net->syncMutex);
        // This entry and the one in peerRuntime are planted by hand, so that the clean-up has
        // something to remove there.
        net->syncStates[first.key()] = {};
    }
    {
        std::unique_lock lock(net->peerRuntimeMutex);
        net->peerRuntime[first.key()] = {};
    }

    first.endFromPeer();
    {
        // Takes both mutexes together without risk of deadlock, whatever order other threads use.
        std::scoped_lock lock(net->connectionsMutex, net->verifiedMutex);
        EXPECT_FALSE(net->peerSockets.contains(first.key()));
        EXPECT_FALSE(net->peerSessionIds.contains(first.key()));
        EXPECT_FALSE(net->connectionInfo.contains(first.key()));
        // Two connections were counted for the IP, and the end of the first takes away exactly
        // one.
        EXPECT_EQ(net->connectionsPerIp["127.0.0.1"], 1);
        EXPECT_EQ(net->inboundCount, 0u);
        EXPECT_EQ(net->outboundCount, 1u);
        EXPECT_FALSE(net->verifiedPeers.contains(first.key()));
        EXPECT_TRUE(net->verifiedPeers.contains(second.key()));
        EXPECT_TRUE(net->verifiedIps.contains("127.0.0.1")) << "the other connection of the IP is verified";
    }
    // -1 is the answer for a peer without a recorded height. The second connection keeps 7, the
    // height its handshake announces when the test names none.
    EXPECT_EQ(net->getPeerHeight(first.key()), -1);
    EXPECT_EQ(net->getPeerHeight(second.key()), 7);
    {
        std::lock_guard lock(net->pingMutex);
        EXPECT_FALSE(net->pingSentAt.contains(first.key()));
        EXPECT_TRUE(net->pingSentAt.contains(second.key()));
    }
    {
        std::lock_guard lock(net->syncMutex);
        EXPECT_FALSE(net->syncStates.contains(first.key()));
    }
    {
        std::shared_lock lock(net->peerRuntimeMutex);
        EXPECT_FALSE(net->peerRuntime.contains(first.key()));
    }

    second.endFromPeer();
    {
        std::scoped_lock lock(net->connectionsMutex, net->verifiedMutex);
        EXPECT_TRUE(net->peerSockets.empty());
        // The entry for the IP has to go entirely; one left behind with a count of 0 would fail
        // here.
        EXPECT_TRUE(net->connectionsPerIp.empty());
        EXPECT_EQ(net->outboundCount, 0u);
        EXPECT_TRUE(net->verifiedPeers.empty());
        EXPECT_TRUE(net->verifiedIps.empty());
    }
    const std::string& text = log.text();
    EXPECT_TRUE(contains(text, "[SYNC] Cleaned up sync state for disconnected peer: " + first.key() + "\n"));
    EXPECT_TRUE(contains(text, "[HEIGHT TRACKING] Removed height tracking for disconnected peer: " + first.key() + "\n"));
    EXPECT_TRUE(contains(text, "[INFO handleClient] Closed connection and removed peer: " + second.key() + "\n"));
}

TEST_F(ConnectionLoopTest, AKeyRemappedToAnotherSocketOrClearedByAStopIsLeftAlone) {
    for (const bool remapped : {true, false}) {
        SCOPED_TRACE(remapped ? "remapped to a newer socket" : "cleared by a stop");
        ServedConnection connection(*net, true);
        connection.verifyInbound();
        // Just a number for the table that differs from the connection's own socket. The test
        // opens no socket for it.
        const int newer = 1000;
        {
            std::lock_guard lock(net->connectionsMutex);
            if (remapped) {
                net->peerSockets[connection.key()] = newer;
            } else {
                // Imitates a stop: the key is gone from the tables, while the counters keep their
                // values.
                net->peerSockets.clear();
                net->connectionInfo.clear();
            }
        }
        connection.endFromPeer();
        std::scoped_lock lock(net->connectionsMutex, net->verifiedMutex);
        if (remapped) {
            EXPECT_EQ(net->peerSockets[connection.key()], newer);
        }
        // In both cases the ending loop finds that the key no longer maps to its socket and must
        // touch nothing more. The count, the verification and the height belong to whoever holds
        // the key now, or were left to the stop.
        EXPECT_EQ(net->connectionsPerIp["127.0.0.1"], 1);
        EXPECT_EQ(net->inboundCount, 1u);
        EXPECT_TRUE(net->verifiedPeers.contains(connection.key()));
        EXPECT_EQ(net->getPeerHeight(connection.key()), 7);
        // Back to an empty table for the next case.
        net->peerSockets.clear();
        net->peerSessionIds.clear();
        net->connectionInfo.clear();
        net->connectionsPerIp.clear();
        // The next case again expects a count of 1, which a leftover from this one would turn into
        // 2.
        net->inboundCount = 0;
        net->verifiedPeers.clear();
        net->verifiedIps.clear();
    }
}

// Atomic because the handler writes it on the loop's thread and the test reads it on its own.
std::atomic<uint64_t> reservedDuringHandler{0};

// One handler for both kinds of exception, chosen at compile time so that each variant fits a
// plain MessageHandler. It takes a place in four counters and then throws, so only the unwinding
// of these locals can give the places back.
template <bool StandardException>
void throwingHandler(OrvaneNode& net, PeerConnection&, const InboundMessage&) {
    const InFlightSlot exports = InFlightSlot::tryTake(net.inFlightBlockExports, 3);
    const InFlightSlot snapshots = InFlightSlot::tryTake(net.inFlightSnapshotExports, 1);
    const InFlightSlot history = InFlightSlot::tryTake(net.inFlightHistoryQueries, 2);
    const InFlightSlot validations = InFlightSlot::tryTake(net.inFlightTransactionValidations, 4);
    // If a place is still taken, the handler returns without throwing. The connection then stays
    // open and the recorded size stays 0, so the test fails instead of passing by accident.
    if (!exports || !snapshots || !history || !validations) return;
    reservedDuringHandler = orvane::net::inboundPayloadReserved();
    if constexpr (StandardException) throw std::runtime_error("handler failed");
    // Reached only by the other variant. An int is no std::exception, so it needs the loop's catch
    // for everything else.
    throw 42;
}

TEST_F(ConnectionLoopTest, AThrowingHandlerGivesBackTheBudgetAndEveryCounterAndEndsOnlyItsConnection) {
    struct Case {
        MessageHandler handler;
        std::string line;
    };
    const std::vector<Case> cases = {
        {throwingHandler<true>, "[ERROR handleClient] Exception: handler failed for "},
        {throwingHandler<false>, "[ERROR handleClient] Non-std exception for "},
    };
    std::vector<std::string> keys;
    for (const Case& c : cases) {
        MessageDispatchTable table = messageDispatchTable();
        table.route(MessageType::TX_ACCEPTED, c.handler);
        // Cleared for each case, so the 1000 recorded by the first cannot stand in for the second.
        reservedDuringHandler = 0;
        // The bystander runs on the default table, so the throwing handler cannot reach it.
        ServedConnection bystander(*net, true);
        bystander.verifyInbound();
        ServedConnection connection(*net, true, &table);
        connection.verifyInbound();
        connection.peer().sendFrame(toByte(MessageType::TX_ACCEPTED), std::string(1000, 'p'));
        EXPECT_EQ(eventAt(connection, kWait), FarEvent::Closed);
        connection.endFromPeer();
        // The figure is the payload's exact size, read inside the handler: the budget is charged
        // before dispatch and held while the handler runs.
        EXPECT_EQ(reservedDuringHandler.load(), 1000u) << "the handler ran with the payload reserved";
        // The budget is shared by every connection: the bystander's handshake frame
        // is still reserved for a moment after its answer goes out, so wait for it.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (orvane::net::inboundPayloadReserved() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(orvane::net::inboundPayloadReserved(), 0u);
        EXPECT_EQ(net->inFlightBlockExports.load(), 0u);
        EXPECT_EQ(net->inFlightSnapshotExports.load(), 0u);
        EXPECT_EQ(net->inFlightHistoryQueries.load(), 0u);
        EXPECT_EQ(net->inFlightTransactionValidations.load(), 0u);
        {
            std::lock_guard lock(net->connectionsMutex);
            EXPECT_FALSE(net->peerSockets.contains(connection.key()));
            EXPECT_TRUE(net->peerSockets.contains(bystander.key()));
        }
        bystander.verifyInbound();  // the other connection is still served
        // The connections end with each round, but the log is read once after the last, since
        // reading it stops the capture. The keys are kept for that.
        keys.push_back(connection.key());
    }
    const std::string& text = log.text();
    for (size_t i = 0; i < cases.size(); ++i) {
        // The second case is the exception of unknown type, whose line carries an extra suffix.
        // The index ties this to the order of `cases`.
        const std::string line = cases[i].line + keys[i] + (i == 1 ? " (possible SEH or system error)" : "") + "\n";
        EXPECT_TRUE(contains(text, line)) << line;
        EXPECT_TRUE(contains(text, "[INFO handleClient] Closed connection and removed peer: " + keys[i] + "\n"));
    }
}

TEST(InFlightSlotTest, TakesAPlaceOnlyBelowTheLimitAndGivesItBackOnce) {
    std::atomic<uint64_t> counter{0};
    {
        InFlightSlot first = InFlightSlot::tryTake(counter, 2);
        InFlightSlot second = InFlightSlot::tryTake(counter, 2);
        // The limit is 2 and both places are taken, so this attempt gets an empty slot and leaves
        // the counter at 2.
        const InFlightSlot third = InFlightSlot::tryTake(counter, 2);
        EXPECT_TRUE(first && second);
        EXPECT_FALSE(third);
        EXPECT_EQ(counter.load(), 2u);
        InFlightSlot moved = std::move(first);
        second = std::move(moved);  // gives second's place back, keeps first's
        EXPECT_EQ(counter.load(), 1u);
    }
    // Four slot objects have ended but only one still held a place. If an empty one subtracted
    // too, the unsigned counter would wrap around instead of reaching 0.
    EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
