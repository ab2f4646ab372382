// Peers that read slowly or not at all must hold nothing that other peers
// need: no export place while their answer waits to be written, no writer
// of another socket behind their frame, no broadcast behind their busy
// connection. Each test plays the slow peers on loopback pairs next to an
// honest one and reports how long the honest one waited.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/ChainDataWire.h"
#include "support/node_access.h"
#include "support/serving_fixture.h"
#include "support/trickling_peer.h"
#include "testkit/StderrCapture.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::OwnedSocket;
using orvane::test::RawPeer;
using orvane::test::ServingTest;
using orvane::test::TricklingPeer;
using Clock = std::chrono::steady_clock;
namespace wire = orvane::net;

// Polls `condition` every millisecond until it holds or `within` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void reportWait(const char* what, Clock::duration waited) {
    std::cout << "[ honest wait ] " << what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
}

// A peer that asked for something and reads nothing: its buffers are full
// before the answer is written, so the write waits for as long as the
// writer lets it.
struct SilentPeer {
    LoopbackPair pair = makeLoopbackPair();

    SilentPeer() {
        orvane::test::setSmallBuffers(pair.near.fd());
        orvane::test::setSmallBuffers(pair.far.fd());
        const std::string filler(4096, 'z');
        while (::send(pair.near.fd(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
};

// Gives `healthy` a socket number equal to `slowFd` modulo 64: writers that
// shared a lock per number modulo 64 would wait for each other's frames.
void shareNumberModulo64(LoopbackPair& healthy, int slowFd) {
    int number = slowFd + 64;
    while (::fcntl(number, F_GETFD) != -1) number += 64;
    ASSERT_EQ(::dup2(healthy.near.fd(), number), number);
    healthy.near = OwnedSocket(number);
}

class SlowPeerTest : public ServingTest {};

TEST_F(SlowPeerTest, PeersThatReadNothingHoldNoExportPlace) {
    open(3);
    const std::string batch = wire::encodeBlockRangeRequest(0, 4);
    const struct {
        const char* what;
        std::atomic<uint64_t> OrvaneNode::*counter;
        size_t places;
        std::function<void(OrvaneNode&, int)> request;
        MessageType answer;
    } services[] = {
        {"block batches", &OrvaneNode::inFlightBlockExports, 3,
         [&](OrvaneNode& n, int fd) { n.handleGetBlocksFromIndex(fd, orvane::test::kServingPeerKey, batch); },
         MessageType::BLOCKS_DATA_LZ4},
        {"snapshots", &OrvaneNode::inFlightSnapshotExports, 1,
         [](OrvaneNode& n, int fd) { n.handleGetUtxoSnapshot(fd, orvane::test::kServingPeerKey); },
         MessageType::UTXO_SNAPSHOT_LZ4},
    };
    for (const auto& service : services) {
        SCOPED_TRACE(service.what);
        const orvane::testkit::StderrCapture quiet;
        std::atomic<uint64_t>& counter = (*net).*service.counter;
        std::vector<std::unique_ptr<SilentPeer>> silent;
        std::vector<std::thread> writers;
        {
            // Every silent peer takes its place before any answer is built.
            std::unique_lock hold(node->chainMutex);
            for (size_t i = 0; i < service.places; ++i) {
                silent.push_back(std::make_unique<SilentPeer>());
                const int fd = silent.back()->pair.near.fd();
                writers.emplace_back([&, fd] { service.request(*net, fd); });
            }
            EXPECT_TRUE(waitFor([&] { return counter.load() == service.places; }, 5s));
        }
        // The answers are built now and wait to be written; a place that is
        // held across the write never comes back here.
        (void)waitFor([&] { return counter.load() == 0; }, 10s);

        const auto started = Clock::now();
        service.request(*net, fd());
        const auto reply = answer();
        reportWait(service.what, Clock::now() - started);
        EXPECT_TRUE(reply && reply->type == toByte(service.answer)) << "the honest request was refused";

        for (const auto& peer : silent) peer->pair.far.reset();  // ends the waiting writes
        for (std::thread& writer : writers) writer.join();
        EXPECT_EQ(counter.load(), 0u);
    }
}

TEST_F(SlowPeerTest, APingToAHealthyPeerNeverWaitsForASlowPeersFrame) {
    open(0);
    const orvane::testkit::StderrCapture quiet;
    TricklingPeer slow;
    LoopbackPair healthy = makeLoopbackPair();
    shareNumberModulo64(healthy, slow.nearFd());
    std::thread writer(
        [&] { (void)net->sendBinaryMessage(slow.nearFd(), MessageType::BLOCKS_DATA_LZ4, std::string(256 << 10, 'b')); });
    ASSERT_TRUE(waitFor([&] { return slow.read() > 0; }, 5s)) << "the slow peer's frame never started";

    const auto started = Clock::now();
    std::thread pinger([&] { (void)net->sendBinaryMessage(healthy.near.fd(), MessageType::PING, ""); });
    const auto ping = RawPeer(healthy.far.fd()).readFrame(5s);
    reportWait("PING beside a 1 KiB/s peer", Clock::now() - started);
    EXPECT_TRUE(ping && ping->type == toByte(MessageType::PING)) << "the PING waited for the slow peer's frame";

    slow.leave();
    writer.join();
    pinger.join();
}

TEST_F(SlowPeerTest, ABroadcastPassesAPeerBusyWithALongFrameWithoutWaitingForItOrDroppingIt) {
    open(1);
    const orvane::testkit::StderrCapture quiet;
    TricklingPeer slow;
    LoopbackPair healthy = makeLoopbackPair();
    // Key order puts the slow peer first.
    ASSERT_TRUE(orvane::test::registerTestConnection(*net, "192.0.2.1:9999", slow.nearFd()));
    ASSERT_TRUE(orvane::test::registerTestConnection(*net, "192.0.2.2:9999", healthy.near.fd()));
    orvane::test::markTestVerified(*net, "192.0.2.1:9999");
    orvane::test::markTestVerified(*net, "192.0.2.2:9999");
    std::atomic<bool> slowFrameDone{false};
    std::thread writer([&] {
        (void)net->sendBinaryMessage(slow.nearFd(), MessageType::BLOCKS_DATA_LZ4, std::string(256 << 10, 'b'));
        slowFrameDone = true;
    });
    ASSERT_TRUE(waitFor([&] { return slow.read() > 0; }, 5s)) << "the slow peer's frame never started";

    const auto started = Clock::now();
    std::atomic<bool> broadcastDone{false};
    std::thread broadcaster([&] {
        net->broadcastNewBlock(blocks().back());
        broadcastDone = true;
    });
    const auto inv = RawPeer(healthy.far.fd()).readFrame(5s);
    reportWait("INV behind a peer busy with a long frame", Clock::now() - started);
    EXPECT_TRUE(inv && inv->type == toByte(MessageType::INV)) << "the broadcast waited for the busy peer";
    EXPECT_TRUE(waitFor([&] { return broadcastDone.load(); }, 5s));
    EXPECT_FALSE(slowFrameDone.load()) << "the busy peer's frame was cut short";
    EXPECT_EQ(::send(slow.nearFd(), "", 0, MSG_DONTWAIT | MSG_NOSIGNAL), 0) << "the busy peer was shut down";

    slow.leave();
    writer.join();
    broadcaster.join();
}

}  // namespace
