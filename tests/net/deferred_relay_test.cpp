// The best-peer thread's deferred-relay pass over the chain state's queue,
// driven one cycle at a time, with verified peers on loopback pairs read at
// the far end: parents before children per session, the rotation over
// sessions, reconnections and relay generations, and a peer that stops reading.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/BestPeerLoop.h"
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

// A transaction spending output 0 of each named transaction; `tag` makes the id.
// Relay never checks signatures, so one empty witness is enough.
Transaction spend(char tag, const std::vector<std::string>& parents) {
    Transaction tx;
    tx.id = std::string(64, tag);
    tx.timestamp = 1789400000;
    for (const std::string& parent : parents) tx.inputs.push_back({parent, 0, 0});
    tx.outputs.emplace_back("00112233445566778899aabbccddeeff00112233", 5000);
    tx.witnesses.emplace_back();
    return tx;
}

const std::string kConfirmed(64, '9');  // spent output of a block, not of the mempool

struct Peer {
    std::string key;
    LoopbackPair pair = makeLoopbackPair();
    RawPeer raw{pair.far.fd()};

    // The ids of the TRANSACTION frames that arrived, in order.
    [[nodiscard]] std::string received() const {
        std::string tags;
        while (auto frame = raw.readFrame(tags.empty() ? 60ms : 20ms)) {
            EXPECT_EQ(frame->type, toByte(MessageType::TRANSACTION));
            std::istringstream in(frame->payload, std::ios::binary);
            tags += Transaction::deserialize(in).id.front();
        }
        return tags;
    }
};

class DeferredRelayTest : public orvane::test::NetNodeTest {
protected:
    DeferredRelayTest() {
        // Cycles driven by hand relay only while the flag says the thread runs.
        net->bestPeerRunning = true;
        // Keeps the best-peer announcement out of the frames the peers read.
        net->lastBestPeerCheck = now;
        state.lastReprobe = now;
    }
    ~DeferredRelayTest() override { net->bestPeerRunning = false; }

    Peer& connect(const std::string& key, bool verified = true) {
        peers.push_back(std::make_unique<Peer>(Peer{key}));
        EXPECT_TRUE(orvane::test::registerTestConnection(*net, key, peers.back()->pair.near.fd()));
        if (verified) orvane::test::markTestVerified(*net, key);
        return *peers.back();
    }
    void connectSix() {
        for (int i = 1; i <= 6; ++i) connect("10.0.0." + std::to_string(i) + ":9999");
    }
    // Puts the transactions into the mempool; those in `queued` also into the relay queue.
    void pool(const std::vector<Transaction>& txs, const std::string& queued) {
        std::lock_guard lock(chain->mempoolMutex);
        for (const Transaction& tx : txs) {
            chain->pendingTransactions.push_back(tx);
            if (queued.find(tx.id.front()) != std::string::npos) chain->deferredRelayQueue.insert(tx.id);
        }
    }
    void cycle() {
        (void)stderrOf([&] { net->runBestPeerCycle(state, now); });
    }
    [[nodiscard]] bool queued(char tag) const {
        std::lock_guard lock(chain->mempoolMutex);
        return chain->deferredRelayQueue.contains(std::string(64, tag));
    }
    [[nodiscard]] std::vector<std::string> receivedByEach() const {
        std::vector<std::string> all;
        for (const auto& peer : peers) all.push_back(peer->received());
        return all;
    }

    NetTime now = std::chrono::steady_clock::now();
    BestPeerLoopState state;
    std::vector<std::unique_ptr<Peer>> peers;
};

using Received = std::vector<std::string>;

TEST_F(DeferredRelayTest, ParentAndChildGoToTheSameSessionsParentFirstAndLeaveTheQueue) {
    connect("10.0.0.1:9999");
    connect("10.0.0.2:9999");
    pool({spend('a', {kConfirmed}), spend('b', {std::string(64, 'a')})}, "ab");
    cycle();
    EXPECT_EQ(receivedByEach(), (Received{"ab", "ab"}));
    EXPECT_FALSE(queued('a'));
    EXPECT_FALSE(queued('b'));
    EXPECT_EQ(state.relayedSessions.at(std::string(64, 'a')).size(), 2u);
}

TEST_F(DeferredRelayTest, ChildAloneQueuesItsParentAndFollowsItInALaterPass) {
    connect("10.0.0.1:9999");
    pool({spend('a', {kConfirmed}), spend('b', {std::string(64, 'a')})}, "b");
    cycle();
    EXPECT_EQ(receivedByEach(), (Received{""})) << "the peer lacks the parent";
    EXPECT_TRUE(queued('a'));
    EXPECT_TRUE(queued('b')) << "the child waits for a later pass";
    cycle();
    EXPECT_EQ(receivedByEach(), (Received{"ab"}));
    EXPECT_FALSE(queued('b'));
}

TEST_F(DeferredRelayTest, SuccessivePassesStartTheSixSessionsAtOffsetsZeroFourTwoZero) {
    connectSix();
    const Received expected[] = {
        {"a", "a", "a", "a", "", ""},
        {"b", "b", "", "", "b", "b"},
        {"", "", "c", "c", "c", "c"},
        {"d", "d", "d", "d", "", ""},
    };
    char tag = 'a';
    for (const Received& pass : expected) {
        SCOPED_TRACE(std::string(1, tag));
        pool({spend(tag, {kConfirmed})}, std::string(1, tag));
        cycle();
        EXPECT_EQ(receivedByEach(), pass);
        ++tag;
    }
}

TEST_F(DeferredRelayTest, SessionsWithTheParentComeFirstWhateverTheRotation) {
    connectSix();
    pool({spend('a', {kConfirmed})}, "a");
    cycle();  // sessions 1-4 have the parent
    (void)receivedByEach();
    pool({spend('e', {kConfirmed}), spend('b', {std::string(64, 'a')})}, "e");
    cycle();  // offset 4: sessions 5, 6, 1, 2 get e
    (void)receivedByEach();
    {
        std::lock_guard lock(chain->mempoolMutex);
        chain->deferredRelayQueue.insert(std::string(64, 'b'));
    }
    cycle();  // offset 2 would start at 3, 4, 5, 6; the ready ones (3, 4, 1, 2) are kept
    EXPECT_EQ(receivedByEach(), (Received{"b", "b", "b", "b", "", ""}));
}

// Both a reconnection under the same key and a new relay generation leave
// the parent unrecorded for the session, so the child waits for it again.
TEST_F(DeferredRelayTest, ReconnectionOrNewGenerationSendsTheParentAgainBeforeTheChild) {
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect ? "reconnection" : "new generation");
        peers.clear();
        orvane::test::unregisterTestConnection(*net, "10.0.0.1:9999");
        {
            std::lock_guard lock(chain->mempoolMutex);
            chain->pendingTransactions.clear();
            chain->deferredRelayQueue.clear();
        }
        connect("10.0.0.1:9999");
        pool({spend('a', {kConfirmed}), spend('b', {std::string(64, 'a')})}, "a");
        cycle();
        EXPECT_EQ(receivedByEach(), (Received{"a"}));

        if (reconnect) {
            peers.clear();
            orvane::test::unregisterTestConnection(*net, "10.0.0.1:9999");
            connect("10.0.0.1:9999");
        } else {
            std::lock_guard lock(chain->mempoolMutex);
            ++chain->deferredRelayGeneration;
        }
        {
            std::lock_guard lock(chain->mempoolMutex);
            chain->deferredRelayQueue.insert(std::string(64, 'b'));
        }
        cycle();
        EXPECT_EQ(receivedByEach(), (Received{""})) << "the child must not go before its parent";
        EXPECT_TRUE(queued('a'));
        cycle();
        EXPECT_EQ(receivedByEach(), (Received{"ab"}));
    }
}

TEST_F(DeferredRelayTest, WithoutAVerifiedSessionTheQueueIsNotTouched) {
    Peer& unverified = connect("10.0.0.1:9999", false);
    // A family member that left the mempool: any batch taken would prune it.
    const std::string gone(64, 'f');
    {
        std::lock_guard lock(chain->mempoolMutex);
        chain->deferredRelayQueue.insert(gone);
        chain->deferredRelayFamily.insert(gone);
    }
    pool({spend('a', {kConfirmed})}, "a");
    cycle();
    EXPECT_EQ(unverified.received(), "");
    std::lock_guard lock(chain->mempoolMutex);
    EXPECT_TRUE(chain->deferredRelayFamily.contains(gone));
    EXPECT_TRUE(chain->deferredRelayQueue.contains(std::string(64, 'a')));
    EXPECT_TRUE(chain->deferredRelayInFlight.empty());
}

TEST_F(DeferredRelayTest, SessionReplacedWhileTheSendWaitsForTheGateGetsNothing) {
    Peer& peer = connect("10.0.0.1:9999");
    const int fd = peer.pair.near.fd();
    const uint64_t oldSession = net->peerSessionIds.at(peer.key);
    EXPECT_FALSE(net->sendDeferredRelayToSession(peer.key, oldSession + 1, "x")) << "unknown session";

    bool result = true;
    {
        std::optional<SendGates::Pass> held(net->sendGates.enter(fd));
        std::thread sender([&] { result = net->sendDeferredRelayToSession(peer.key, oldSession, "x"); });
        // The sender has passed its first check and waits for the gate.
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (net->sendGates.waiting(fd) == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        EXPECT_EQ(net->sendGates.waiting(fd), 1u) << "the sender never came to the gate";
        {
            std::lock_guard lock(net->connectionsMutex);
            net->peerSessionIds[peer.key] = oldSession + 100;  // the same socket now serves a new session
        }
        held.reset();
        sender.join();
    }
    EXPECT_FALSE(result);
    EXPECT_FALSE(peer.raw.readFrame(50ms).has_value());
}

// A connection whose own thread writes a long answer is passed by after a
// short wait: the others get the transaction, and the busy one is neither
// waited for nor shut down.
TEST_F(DeferredRelayTest, ASessionBusyWithAnotherFrameIsPassedByNotDropped) {
    Peer& busy = connect("10.0.0.1:9999");
    Peer& reading = connect("10.0.0.2:9999");
    const int fd = busy.pair.near.fd();
    pool({spend('a', {kConfirmed})}, "a");
    {
        const SendGates::Pass ownFrame = net->sendGates.enter(fd);
        cycle();
    }
    EXPECT_EQ(reading.received(), "a");
    EXPECT_EQ(busy.received(), "");
    EXPECT_EQ(state.relayedSessions.at(std::string(64, 'a')),
              std::set<uint64_t>{net->peerSessionIds.at(reading.key)});
    EXPECT_EQ(::send(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL), 0) << "the busy connection was shut down";
}

TEST_F(DeferredRelayTest, PeerThatStopsReadingDoesNotStopRelayToTheOthers) {
    orvane::test::VirtualNetClock clock;
    Peer& silent = connect("10.0.0.1:9999");
    Peer& reading = connect("10.0.0.2:9999");
    const int fd = silent.pair.near.fd();
    orvane::test::setSmallBuffers(fd);
    orvane::test::setSmallBuffers(silent.pair.far.fd());
    orvane::test::setSendTimeout(fd, 20ms);
    const std::string filler(4096, 'z');
    while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    clock.advanceOnEveryRead(30s);  // each blocked send stands for a full socket time-out

    pool({spend('a', {kConfirmed})}, "a");
    cycle();
    EXPECT_EQ(reading.received(), "a");
    EXPECT_FALSE(queued('a'));
    EXPECT_EQ(state.relayedSessions.at(std::string(64, 'a')),
              std::set<uint64_t>{net->peerSessionIds.at(reading.key)});
    // The failed write shut the silent connection down, so it cannot hold a later pass.
    EXPECT_EQ(::send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1);
}

}  // namespace
