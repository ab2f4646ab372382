/*
 * Checks how many payload bytes the process lets incoming frames hold at once, first by reserving
 * bytes directly and then by reading frames over loopback sockets. Large requests are measured
 * against the room of their host, its address group, all inbound peers and the process; a refusal
 * changes no count, and release or destruction gives the bytes back. Frame reads draw on the same
 * count, so plain reservations can fill it before a read. The count outlives a test and exact
 * totals are compared, so nothing may stay reserved when a test ends.
 */
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/io/FrameReader.h"
#include "net/io/InboundBudget.h"
#include "support/frame_reading.h"
#include "support/loopback.h"
#include "support/raw_peer.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::BudgetAnswer;
using orvane::net::inboundPayloadReservedByGroup;
using orvane::net::PayloadSource;
using orvane::net::inboundPayloadReserved;
using orvane::net::inboundPayloadReservedBy;
using orvane::net::kInboundSharePerIp;
using orvane::net::InboundPayloadReservation;
using orvane::net::kInboundPayloadLimit;
using orvane::test::FrameRead;
using orvane::test::frameHeadBytes;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::patternPayload;
using orvane::test::RawPeer;
using orvane::test::readFrameFrom;

constexpr uint32_t kMiB = 1048576;
constexpr uint8_t kSnapshot = 23;  // capped at 128 MiB on a one-shot socket
constexpr const char* kExhausted =
    "[SECURITY receiveFullMessage] Global inbound payload budget exhausted. Closing connection.\n";

// A reservation made without an address is held to the global limits alone, so it can take far
// more than the share of one host.
TEST(InboundBudget, LargeReservationsStopShortOfTheLimitSmallOnesAtItAndAllGiveBackOnDestruction) {
    constexpr uint64_t kSmall = orvane::net::kSmallPayloadBytes;
    {
        InboundPayloadReservation held;
        // Leaves exactly kSmall + 1 bytes of large room, which is also the smallest request that
        // counts as large. Asking for kSmall + 2 would pass the limit by one byte, while kSmall +
        // 1 lands on it.
        ASSERT_TRUE(held.tryAdd(orvane::net::kLargePayloadLimit - kSmall - 1));
        InboundPayloadReservation other;
        EXPECT_FALSE(other.tryAdd(kSmall + 2));
        EXPECT_TRUE(other.tryAdd(kSmall + 1));
        EXPECT_EQ(other.bytes(), kSmall + 1);
        other.release();
        EXPECT_EQ(other.bytes(), 0u);
        ASSERT_TRUE(held.tryAdd(kSmall + 1));
        // The rest of the budget takes only small reservations, up to the limit.
        std::vector<std::unique_ptr<InboundPayloadReservation>> small;
        for (;;) {
            // The reservation whose request fails stays in the vector too, which is why the count
            // below takes one off and why small.back() holds nothing.
            small.push_back(std::make_unique<InboundPayloadReservation>());
            if (!small.back()->tryAdd(kSmall)) break;
        }
        EXPECT_EQ(small.size() - 1, (kInboundPayloadLimit - orvane::net::kLargePayloadLimit) / kSmall);
        EXPECT_EQ(inboundPayloadReserved(), kInboundPayloadLimit);
        EXPECT_FALSE(small.back()->tryAdd(1));
    }
    EXPECT_EQ(inboundPayloadReserved(), 0u);
    InboundPayloadReservation tooMuch;
    EXPECT_FALSE(tooMuch.tryAdd(kInboundPayloadLimit + 1));
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

// One reservation of an attacker, a peer or the node itself, kept while the test runs.
struct Step {
    const char* ip;
    PayloadSource source;
    uint64_t bytes;
    BudgetAnswer answer;
};

// The steps build on each other, so their order matters. Large inbound bytes reach 72 MiB with the
// first host, 96 MiB with 24 more from its group, and 128 MiB with the IPv6 host, which fills the
// inbound room. The node's own 40 and 56 MiB then bring all large bytes to 224 MiB, where its next
// large request is refused as well.
TEST(InboundBudget, LargeBytesStopAtTheHostsTheGroupsAndTheInboundRoomWhileSmallAndOwnBytesGoOn) {
    constexpr uint64_t kSmall = orvane::net::kSmallPayloadBytes;
    const Step steps[] = {
        {"192.0.2.1", PayloadSource::Inbound, kInboundSharePerIp, BudgetAnswer::Fits},
        {"192.0.2.1", PayloadSource::Inbound, kSmall + 1, BudgetAnswer::ShareExhausted},
        {"192.0.2.1", PayloadSource::Inbound, kSmall, BudgetAnswer::Fits},  // a small frame whatever the host holds
        {"192.0.2.2", PayloadSource::Inbound, 24 * kMiB, BudgetAnswer::Fits},
        {"192.0.2.3", PayloadSource::Inbound, kSmall + 1, BudgetAnswer::GroupShareExhausted},
        {"::ffff:192.0.2.4", PayloadSource::Inbound, kSmall + 1, BudgetAnswer::GroupShareExhausted},
        {"192.0.2.3", PayloadSource::Inbound, 4096, BudgetAnswer::Fits},
        {"192.0.2.1", PayloadSource::Own, 40 * kMiB, BudgetAnswer::Fits},  // dialled by the node: apart
        {"2001:db8:0:1::1", PayloadSource::Inbound, 32 * kMiB, BudgetAnswer::Fits},
        {"2001:db9::1", PayloadSource::Inbound, kSmall + 1, BudgetAnswer::BudgetExhausted},  // inbound room full
        {"", PayloadSource::Own, 56 * kMiB, BudgetAnswer::Fits},
        {"", PayloadSource::Own, kSmall + 1, BudgetAnswer::BudgetExhausted},  // large room full
        {"198.51.100.1", PayloadSource::Inbound, kSmall, BudgetAnswer::Fits},
    };
    {
        std::vector<std::unique_ptr<InboundPayloadReservation>> held;
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.ip) + " asks " + std::to_string(step.bytes));
            // Refused reservations are kept as well, so that an index into held matches the index
            // of its step; held[0] and held[2] below depend on it.
            held.push_back(std::make_unique<InboundPayloadReservation>(step.ip, step.source));
            const uint64_t before = inboundPayloadReserved();
            // The question must give the same answer as the request and reserve nothing itself,
            // which the total taken before both calls shows.
            EXPECT_EQ(held.back()->wouldFit(step.bytes), step.answer);
            EXPECT_EQ(held.back()->reserve(step.bytes), step.answer);
            EXPECT_EQ(inboundPayloadReserved(), before + (step.answer == BudgetAnswer::Fits ? step.bytes : 0));
        }
        EXPECT_EQ(inboundPayloadReservedBy("192.0.2.1"), kInboundSharePerIp);
        // No step used this address: an IPv4 group is found from the first two numbers, so it
        // reports the 72 + 24 MiB held under 192.0.
        EXPECT_EQ(inboundPayloadReservedByGroup("192.0.99.1"), orvane::net::kInboundSharePerGroup);
        EXPECT_EQ(inboundPayloadReservedBy("2001:db8:0:1::ffff"), 32 * kMiB);
        // A reservation that grows past the small size counts every byte as large.
        held[2]->release();
        InboundPayloadReservation growing("198.51.100.2");
        ASSERT_EQ(growing.reserve(kSmall), BudgetAnswer::Fits);
        EXPECT_EQ(inboundPayloadReservedBy("198.51.100.2"), 0u);
        // One more byte would make all kSmall + 1 bytes large, and the inbound room is still full,
        // because giving back the small held[2] freed none of it. Once held[0] returns its 72 MiB,
        // the same request fits.
        EXPECT_EQ(growing.reserve(1), BudgetAnswer::BudgetExhausted);
        held[0]->release();
        ASSERT_EQ(growing.reserve(1), BudgetAnswer::Fits);
        EXPECT_EQ(inboundPayloadReservedBy("198.51.100.2"), kSmall + 1);
    }
    EXPECT_EQ(inboundPayloadReserved(), 0u);
    EXPECT_EQ(inboundPayloadReservedBy("192.0.2.1"), 0u);
    EXPECT_EQ(inboundPayloadReservedByGroup("192.0.2.1"), 0u);
}

// Attackers that each hold a block batch and its unpacked container, or as
// much of them as the budget lets them.
struct Attack {
    const char* name;
    std::vector<std::string> addresses;
};

std::vector<std::string> addressesOf(const std::string& prefix, int count) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i) addresses.push_back(prefix + std::to_string(i));
    return addresses;
}

TEST(InboundBudget, LargeFramesOfAFewHostsLeaveRoomForSmallFramesAndForTheNodesOwnConnections) {
    std::vector<std::string> fourGroups;
    for (int g = 1; g <= 4; ++g) {
        for (int h = 1; h <= 4; ++h) fourGroups.push_back("10." + std::to_string(g) + ".0." + std::to_string(h));
    }
    const Attack attacks[] = {
        {"4 IPv4 addresses", addressesOf("127.1.0.", 4)},
        {"16 IPv4 addresses", addressesOf("127.1.0.", 16)},
        {"64 IPv4 addresses", addressesOf("127.1.0.", 64)},
        {"8 addresses of one IPv6 /64", addressesOf("fd00::", 8)},
        {"4 addresses in each of 4 IPv4 /16s", fourGroups},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        std::vector<std::unique_ptr<InboundPayloadReservation>> held;
        for (const std::string& address : attack.addresses) {
            // One host asks for 144 MiB in all and can get at most its share of 72. Refusals are
            // expected here, so the result is dropped.
            for (const uint32_t bytes : {40 * kMiB, 32 * kMiB, 40 * kMiB, 32 * kMiB}) {
                held.push_back(std::make_unique<InboundPayloadReservation>(address));
                (void)held.back()->tryAdd(bytes);
            }
        }
        // A verified peer's INV, read whole.
        LoopbackPair pair = makeLoopbackPair();
        RawPeer(pair.far.fd()).sendFrame(20, std::string(65, 'a'));
        const FrameRead inv = readFrameFrom(pair.near.fd(), true, false, "198.51.100.7");
        EXPECT_EQ(inv.result, 1) << inv.log;
        // A newcomer's HELLO, and the unpacked small block of a peer.
        InboundPayloadReservation hello("203.0.113.9");
        EXPECT_TRUE(hello.tryAdd(4096));
        InboundPayloadReservation smallBlock("198.51.100.7");
        EXPECT_TRUE(smallBlock.tryAdd(orvane::net::kSmallPayloadBytes));
        // A batch of a peer the node dialled, and its container.
        InboundPayloadReservation ownBatch;
        InboundPayloadReservation ownContainer;
        // Large inbound bytes end at 128 MiB, so at least 96 of the 224 MiB for large ones are
        // left for the node's own 40 + 32.
        EXPECT_TRUE(ownBatch.tryAdd(40 * kMiB));
        EXPECT_TRUE(ownContainer.tryAdd(32 * kMiB));
    }
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

TEST(InboundBudget, AFrameThatWouldPassItsIpsShareIsRefusedAtItsHead) {
    InboundPayloadReservation held("127.0.0.9");
    // The share of one host is 72 MiB: with 40 held, a frame of 32 MiB just fits and one byte more
    // does not.
    ASSERT_TRUE(held.tryAdd(40 * kMiB));
    const auto readBatchHead = [](uint32_t length) {
        LoopbackPair pair = makeLoopbackPair();
        RawPeer(pair.far.fd()).send(frameHeadBytes(12, length));
        // Closed before the read starts, so a head that passes the budget meets the end of the
        // stream instead of waiting for a payload.
        pair.far.reset();
        return readFrameFrom(pair.near.fd(), true, false, "127.0.0.9");
    };
    const FrameRead refused = readBatchHead(32 * kMiB + 1);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.log,
              "[SECURITY receiveFullMessage] Inbound payload share of 127.0.0.9 exhausted. Closing connection.\n");
    EXPECT_EQ(refused.reservedBytes, 0u);
    const FrameRead fits = readBatchHead(32 * kMiB);
    EXPECT_NE(fits.log.find("Payload size mismatch"), std::string::npos) << fits.log;
    EXPECT_EQ(inboundPayloadReservedBy("127.0.0.9"), 40 * kMiB);
}

// A frame head alone, then the peer closes: a head the budget lets through
// fails later on the missing payload, one it refuses fails at once.
FrameRead readHeadOnly(uint32_t length) {
    LoopbackPair pair = makeLoopbackPair();
    RawPeer(pair.far.fd()).send(frameHeadBytes(kSnapshot, length));
    pair.far.reset();
    return readFrameFrom(pair.near.fd(), true, true);
}

TEST(InboundBudget, AFrameIsRefusedWhenItsWholeLengthWouldPassTheLimit) {
    InboundPayloadReservation others;
    ASSERT_TRUE(others.tryAdd(200 * kMiB));

    // 100 MiB is below the cap of this frame type, so it is the budget that refuses it: 200 + 100
    // MiB passes even the limit for small frames.
    const FrameRead refused = readHeadOnly(100 * kMiB);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.log, kExhausted);
    EXPECT_EQ(refused.reservedBytes, 0u);
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);

    // Large frames together stop 32 MiB short of the limit: that room is the small frames'.
    const FrameRead overByOne = readHeadOnly(24 * kMiB + 1);
    EXPECT_EQ(overByOne.log, kExhausted);
    const FrameRead upToTheLimit = readHeadOnly(24 * kMiB);
    EXPECT_NE(upToTheLimit.log.find("Payload size mismatch"), std::string::npos) << upToTheLimit.log;
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);
}

TEST(InboundBudget, AFrameThatFitsIsReadAndHoldsItsBytesUntilReleased) {
    InboundPayloadReservation others;
    ASSERT_TRUE(others.tryAdd(200 * kMiB - 50 * kMiB));
    const std::string payload = patternPayload(50 * kMiB);

    LoopbackPair pair = makeLoopbackPair();
    // Sent from a second thread because 50 MiB is more than the socket buffers take, and a
    // blocking send here would wait for a reader that has not started.
    std::thread peer([&] { RawPeer(pair.far.fd()).sendFrame(kSnapshot, payload); });
    MessageType type{};
    std::string received;
    InboundPayloadReservation reservation;
    const int result = orvane::net::receiveFullMessage(pair.near.fd(), type, received, reservation, true, true);
    peer.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(received == payload);
    EXPECT_EQ(reservation.bytes(), 50 * kMiB);
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);
    reservation.release();
    EXPECT_EQ(inboundPayloadReserved(), 150 * kMiB);
}

TEST(InboundBudget, TheNextReadGivesBackWhatTheLastFrameHeld) {
    LoopbackPair pair = makeLoopbackPair();
    RawPeer peer(pair.far.fd());
    peer.sendFrame(4, "ab");
    // The empty frame needs no bytes of its own, so a total of 0 after it shows that the second
    // read gave back the 2 bytes of the first.
    peer.sendFrame(4, "");
    MessageType type{};
    std::string payload;
    InboundPayloadReservation reservation;
    ASSERT_EQ(orvane::net::receiveFullMessage(pair.near.fd(), type, payload, reservation, true, false), 1);
    EXPECT_EQ(inboundPayloadReserved(), 2u);
    ASSERT_EQ(orvane::net::receiveFullMessage(pair.near.fd(), type, payload, reservation, true, false), 1);
    EXPECT_EQ(payload, "");
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

// The peer announces 40 MiB but sends a single payload byte. The reader must reserve as the
// payload arrives and not by the announced length, or a few stalled peers would fill the budget
// with bytes that never come.
TEST(InboundBudget, AStalledLargeFrameHoldsAtMostOneStep) {
    LoopbackPair pair = makeLoopbackPair();
    RawPeer peer(pair.far.fd());
    auto reader = std::async(std::launch::async, [&] { return readFrameFrom(pair.near.fd(), true, false); });
    peer.send(frameHeadBytes(12, 40 * kMiB) + "z");

    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (inboundPayloadReserved() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    ASSERT_GT(inboundPayloadReserved(), 0u) << "the reader never reached the payload";
    // Leaves time for a reader that goes on reserving without data to show itself; checking at
    // once could pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(inboundPayloadReserved(), uint64_t{orvane::net::kPayloadReadStep});

    // Ends the stream so that the reader can return, since reader.get() waits for it.
    pair.far.reset();
    const FrameRead read = reader.get();
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

}  // namespace
