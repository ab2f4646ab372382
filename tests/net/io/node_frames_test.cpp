/*
 * Sends frames through the node's sendBinaryMessage over loopback sockets and checks the bytes
 * that arrive and the lines it logs. One form writes to a given socket; the other takes an address
 * key, refuses banned IPs, finds a live socket by exact key or by IP, and after a failed write
 * shuts it down if the key still names it. The far end is read either raw, to pin the byte layout,
 * or with receiveFullMessage, to show that reader and writer agree.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/io/FrameReader.h"
#include "support/frame_reading.h"
#include "support/loopback.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"
#include "support/raw_peer.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::patternPayload;
using orvane::test::RawPeer;
using orvane::test::readFrameFrom;
using orvane::test::registerTestConnection;
using orvane::test::stderrOf;

using FrameWriterTest = orvane::test::NetNodeTest;

// A frame head is nine bytes, four of ORVA, one of type and four of length, so an empty payload
// sends the head alone.
TEST_F(FrameWriterTest, AnEmptyFrameIsNineBytesAndCountsAsSent) {
    LoopbackPair pair = makeLoopbackPair();
    bool sent = false;
    const std::string log = stderrOf([&] { sent = net->sendBinaryMessage(pair.near.fd(), MessageType::PING, ""); });
    EXPECT_TRUE(sent);
    EXPECT_EQ(log, "[DEBUG sendBinaryMessage] Sent message type 4 with size 0 on socket " +
                       std::to_string(pair.near.fd()) + "\n");
    RawPeer peer(pair.far.fd());
    // The length 9 is passed because the text holds zero bytes, and a string made from the bare
    // literal would end at the first one.
    EXPECT_EQ(peer.read(9, 1s), std::string("ORVA\x04\0\0\0\0", 9));
    EXPECT_EQ(peer.read(1, 20ms), std::nullopt);
}

TEST_F(FrameWriterTest, WhatTheWriterSendsTheReaderReadsBack) {
    LoopbackPair pair = makeLoopbackPair();
    for (const size_t length : {size_t{1}, size_t{4096}, size_t{65536}, size_t{3} * 1048576 + 5}) {
        SCOPED_TRACE(length);
        const std::string payload = patternPayload(length);
        std::thread writer([&] {
            (void)stderrOf([&] { EXPECT_TRUE(net->sendBinaryMessage(pair.near.fd(), MessageType::BLOCKS_DATA_LZ4, payload)); });
        });
        MessageType type{};
        std::string received;
        orvane::net::InboundPayloadReservation reservation;
        // This must not be an ASSERT: leaving the loop body before the join would destroy a
        // joinable thread and end the process.
        EXPECT_EQ(orvane::net::receiveFullMessage(pair.far.fd(), type, received, reservation, true, false), 1);
        writer.join();
        EXPECT_EQ(type, MessageType::BLOCKS_DATA_LZ4);
        EXPECT_TRUE(received == payload);
    }
}

TEST_F(FrameWriterTest, FramesOfManyThreadsOnOneSocketNeverInterleave) {
    constexpr int kThreads = 32;
    // Each writer fills 1 MiB with its own index, so a payload with two different bytes shows that
    // frames were mixed. A frame this long may take several sends, and another thread could cut in
    // between them unless the frame is written as a unit.
    constexpr size_t kLength = 1048576;
    LoopbackPair pair = makeLoopbackPair();
    std::vector<int> seen(kThreads, 0);
    std::thread reader([&] {
        for (int i = 0; i < kThreads; ++i) {
            MessageType type{};
            std::string payload;
            orvane::net::InboundPayloadReservation reservation;
            ASSERT_EQ(orvane::net::receiveFullMessage(pair.far.fd(), type, payload, reservation, true, true), 1);
            ASSERT_EQ(type, MessageType::UTXO_SNAPSHOT_LZ4);
            ASSERT_EQ(payload.size(), kLength);
            const char mark = payload.front();
            ASSERT_EQ(payload.find_first_not_of(mark), std::string::npos) << "frames interleaved";
            ++seen[static_cast<unsigned char>(mark)];
        }
    });
    const orvane::test::StderrCapture quiet;
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
        writers.emplace_back([&, i] {
            const std::string payload(kLength, static_cast<char>(i));
            EXPECT_TRUE(net->sendBinaryMessage(pair.near.fd(), MessageType::UTXO_SNAPSHOT_LZ4, payload));
        });
    }
    for (std::thread& writer : writers) writer.join();
    reader.join();
    EXPECT_EQ(seen, std::vector<int>(kThreads, 1));
}

TEST_F(FrameWriterTest, AFailedWriteIsReportedWithTheSocket) {
    LoopbackPair pair = makeLoopbackPair();
    pair.far.reset();
    const std::string payload(65536, 'p');
    bool sent = true;
    std::string log;
    // A write after the peer closed can still succeed, as the kernel may accept the bytes before
    // it learns of the reset. The loop repeats until one fails, and log then holds the lines of
    // that last attempt alone.
    for (int attempt = 0; attempt < 100 && sent; ++attempt) {
        log = stderrOf([&] { sent = net->sendBinaryMessage(pair.near.fd(), MessageType::TRANSACTION, payload); });
    }
    EXPECT_FALSE(sent);
    EXPECT_NE(log.find("[ERROR sendBinaryMessage] Failed to send message on socket " + std::to_string(pair.near.fd()) +
                       "\n"),
              std::string::npos)
        << log;
}

// Three connections: two of one IP (registered out of key order) and a dead entry.
class KeyWriterTest : public orvane::test::NetNodeTest {
protected:
    KeyWriterTest() {
        registerTestConnection(*net, "127.0.0.1:7000", second.near.fd());
        registerTestConnection(*net, "127.0.0.1:6000", first.near.fd());
        // The lowest of the three keys in text order, so a search in key order that ignored the
        // missing socket would stop here.
        registerTestConnection(*net, "127.0.0.1:5000", -1);
    }

    LoopbackPair first = makeLoopbackPair();
    LoopbackPair second = makeLoopbackPair();
};

// No entry has port 9999, so the IP decides: 5000 is skipped for having no socket, and 6000 comes
// before 7000 although it was registered later.
TEST_F(KeyWriterTest, AnUnknownKeyFallsBackToTheFirstLiveConnectionOfItsIp) {
    bool sent = false;
    const std::string log = stderrOf([&] { sent = net->sendBinaryMessage("127.0.0.1:9999", MessageType::GET_PEERS, "x"); });
    EXPECT_TRUE(sent);
    EXPECT_NE(log.find("[DEBUG sendBinaryMessage] Sent type 24 size 1 to 127.0.0.1:6000\n"), std::string::npos) << log;
    // Type 24 is 0x18, and the length has its high byte first: 0, 0, 0, 1 for one byte of payload.
    EXPECT_EQ(RawPeer(first.far.fd()).read(10, 1s), std::string("ORVA\x18\0\0\0\x01x", 10));
    EXPECT_EQ(RawPeer(second.far.fd()).read(1, 20ms), std::nullopt);

    const std::string exact = stderrOf([&] { sent = net->sendBinaryMessage("127.0.0.1:7000", MessageType::PING, ""); });
    EXPECT_TRUE(sent);
    EXPECT_NE(exact.find("to 127.0.0.1:7000\n"), std::string::npos) << exact;
    EXPECT_EQ(RawPeer(second.far.fd()).read(9, 1s)->substr(0, 4), "ORVA");
}

TEST_F(KeyWriterTest, RefusesBannedIpsAndPeersWithoutAConnection) {
    (void)stderrOf([&] { chain->banIp("127.0.0.1", BanSeverity::MEDIUM, "test"); });
    bool sent = true;
    std::string log = stderrOf([&] { sent = net->sendBinaryMessage("127.0.0.1:6000", MessageType::PING, ""); });
    EXPECT_FALSE(sent);
    EXPECT_EQ(log, "[WARN sendBinaryMessage] Not sending to banned IP: 127.0.0.1\n");
    EXPECT_EQ(RawPeer(first.far.fd()).read(1, 20ms), std::nullopt);

    log = stderrOf([&] { sent = net->sendBinaryMessage("[2001:db8::1]:9999", MessageType::PING, ""); });
    EXPECT_FALSE(sent);
    EXPECT_EQ(log, "[WARN sendBinaryMessage] No active connection for '[2001:db8::1]:9999' (exact key or normalized IP).\n");
}

struct StalledWriteCase {
    const char* what;
    bool remapDuringWrite;
    bool expectShutDown;
};

// A write to a peer that stopped reading fails after its pauses; the socket
// is shut down only when the key still names it.
TEST_F(KeyWriterTest, AFailedWriteShutsDownOnlyASocketStillMappedToTheKey) {
    const StalledWriteCase cases[] = {
        {"still mapped", false, true},
        {"the key moved to another socket", true, false},
    };
    for (const StalledWriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPair stalled = makeLoopbackPair();
        orvane::test::setSmallBuffers(stalled.near.fd());
        orvane::test::setSmallBuffers(stalled.far.fd());
        // A full buffer is reported at once rather than after a send time-out.
        ::fcntl(stalled.near.fd(), F_SETFL, ::fcntl(stalled.near.fd(), F_GETFL) | O_NONBLOCK);
        // The second case finds the key still registered by the first, and the registration below
        // is asserted to succeed, so the key is cleared beforehand.
        orvane::test::unregisterTestConnection(*net, "10.9.9.9:9999");
        ASSERT_TRUE(registerTestConnection(*net, "10.9.9.9:9999", stalled.near.fd()));

        orvane::test::VirtualNetClock clock;
        // Gives each pause a little real time, so that this thread can move the key before the
        // writer runs out of pauses and gives up.
        clock.sleepOnPause(100us);
        bool sent = true;
        std::string log;
        std::thread writer([&] {
            log = stderrOf([&] {
                sent = net->sendBinaryMessage("10.9.9.9:9999", MessageType::BLOCKS_DATA_LZ4, std::string(4 << 20, 'b'));
            });
        });
        // The first pause shows that the writer has already chosen its socket and met a full
        // buffer. Moving the key sooner could send the frame to the other connection.
        if (c.remapDuringWrite) {
            while (clock.pauses() == 0) std::this_thread::sleep_for(1ms);
            // Released at the end of this block, before the join, so that a writer needing the
            // same mutex to look at the map can finish.
            std::lock_guard lock(net->connectionsMutex);
            net->peerSockets["10.9.9.9:9999"] = first.near.fd();
        }
        writer.join();
        EXPECT_FALSE(sent);
        // Both cases expect the same line, so it is the probe of the socket below that tells
        // whether it was shut down.
        EXPECT_NE(log.find("[ERROR sendBinaryMessage] Send failed to '10.9.9.9:9999' (mapKey='10.9.9.9:9999'). "
                           "Shutting down socket.\n"),
                  std::string::npos)
            << log;
        // A socket shut down for reading reports its end at once; an open one has nothing to read.
        char byte = 0;
        EXPECT_EQ(::recv(stalled.near.fd(), &byte, 1, MSG_DONTWAIT) == 0, c.expectShutDown);
        EXPECT_EQ(RawPeer(first.far.fd()).read(1, 1ms), std::nullopt) << "the other connection was touched";
    }
}

}  // namespace
