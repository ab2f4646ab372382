/*
 * Checks the limits on how many payload bytes incoming frames may hold at once, first on
 * reservations alone and then through frame reads over a loopback pair. A reservation adds to one
 * process-wide total and, if it was made with an IP, to that IP's share; releasing or destroying
 * it gives the bytes back. The tests share that total, so each has to leave it at zero for the
 * next. In several of them one reservation takes up part of the room, and the frame under test
 * must fit in what is left.
 */
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/FrameReader.h"
#include "net/InboundBudget.h"
#include "support/frame_reading.h"
#include "support/loopback.h"
#include "support/raw_peer.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::BudgetAnswer;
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

// Stopping one byte below the limit lets single bytes decide: the first tryAdd(1) reaches the
// limit exactly and passes, the second would go beyond it and fails. A refused call leaves the
// reservation with what it held before.
TEST(InboundBudget, ReservationsStopAtTheLimitAndGiveBackOnDestruction) {
    {
        InboundPayloadReservation held;
        ASSERT_TRUE(held.tryAdd(kInboundPayloadLimit - 1));
        InboundPayloadReservation other;
        EXPECT_TRUE(other.tryAdd(1));
        EXPECT_FALSE(other.tryAdd(1));
        EXPECT_EQ(other.bytes(), 1u);
        EXPECT_EQ(inboundPayloadReserved(), kInboundPayloadLimit);
        other.release();
        EXPECT_EQ(other.bytes(), 0u);
        EXPECT_EQ(inboundPayloadReserved(), kInboundPayloadLimit - 1);
    }
    // `held` was never released by hand, so its bytes can only have come back through its
    // destructor at the end of the block.
    EXPECT_EQ(inboundPayloadReserved(), 0u);
    InboundPayloadReservation tooMuch;
    EXPECT_FALSE(tooMuch.tryAdd(kInboundPayloadLimit + 1));
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

TEST(InboundBudget, AnIpStopsAtItsShareWhileOtherIpsAndOneShotAnswersGoOn) {
    // Both reservations name the same IP and so draw on one share. With 10 bytes of it left, 11
    // are refused and 10 fill it. wouldFit answers like reserve but takes nothing.
    InboundPayloadReservation first("192.0.2.1");
    ASSERT_TRUE(first.tryAdd(kInboundSharePerIp - 10));
    InboundPayloadReservation second("192.0.2.1");
    EXPECT_EQ(second.wouldFit(11), BudgetAnswer::ShareExhausted);
    EXPECT_EQ(second.reserve(11), BudgetAnswer::ShareExhausted);
    EXPECT_EQ(second.reserve(10), BudgetAnswer::Fits);
    EXPECT_EQ(second.reserve(1), BudgetAnswer::ShareExhausted);
    EXPECT_EQ(inboundPayloadReservedBy("192.0.2.1"), kInboundSharePerIp);

    InboundPayloadReservation otherIp("192.0.2.2");
    EXPECT_TRUE(otherIp.tryAdd(kInboundSharePerIp));
    InboundPayloadReservation oneShot;  // no IP: only the whole budget bounds it
    EXPECT_TRUE(oneShot.tryAdd(kInboundSharePerIp + 1));

    // The budget refuses what the IP's share would still take, and a refusal changes neither.
    InboundPayloadReservation thirdIp("192.0.2.3");
    // The frame tests below put the share at 72 MiB and the limit at 256 MiB. Three shares and one
    // byte are reserved here, so `left` is 40 MiB less one byte, and left + 1 is well inside a
    // fresh IP's share but too much for the budget.
    const uint64_t left = kInboundPayloadLimit - inboundPayloadReserved();
    EXPECT_EQ(thirdIp.reserve(left + 1), BudgetAnswer::BudgetExhausted);
    EXPECT_EQ(thirdIp.wouldFit(left + 1), BudgetAnswer::BudgetExhausted);
    EXPECT_EQ(inboundPayloadReservedBy("192.0.2.3"), 0u);
    EXPECT_EQ(inboundPayloadReserved(), kInboundPayloadLimit - left);

    first.release();
    EXPECT_EQ(inboundPayloadReservedBy("192.0.2.1"), 10u);
    // Only the 10 bytes of `second` still count for this IP, so the rest of the share fits
    // exactly.
    EXPECT_EQ(second.wouldFit(kInboundSharePerIp - 10), BudgetAnswer::Fits);
    second.release();
    otherIp.release();
    oneShot.release();
    EXPECT_EQ(inboundPayloadReservedBy("192.0.2.1"), 0u);
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

TEST(InboundBudget, AFrameThatWouldPassItsIpsShareIsRefusedAtItsHead) {
    InboundPayloadReservation held("127.0.0.9");
    ASSERT_TRUE(held.tryAdd(40 * kMiB));
    // Type 12 may carry up to 40 MiB, so both lengths used below pass the size cap and the share
    // alone decides.
    const auto readBatchHead = [](uint32_t length) {
        LoopbackPair pair = makeLoopbackPair();
        RawPeer(pair.far.fd()).send(frameHeadBytes(12, length));
        pair.far.reset();
        return readFrameFrom(pair.near.fd(), true, false, "127.0.0.9");
    };
    // 40 MiB held plus 32 MiB is exactly the 72 MiB share, so one byte more is refused while the
    // whole budget still has room.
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
    // The one-shot flag matters: on a peer connection type 23 is capped at 64 KiB, and the size
    // check would refuse these lengths instead of the budget.
    return readFrameFrom(pair.near.fd(), true, true);
}

TEST(InboundBudget, AFrameIsRefusedWhenItsWholeLengthWouldPassTheLimit) {
    InboundPayloadReservation others;
    ASSERT_TRUE(others.tryAdd(200 * kMiB));

    // 200 + 100 MiB passes the 256 MiB limit, although 100 MiB is below the type's own cap.
    const FrameRead refused = readHeadOnly(100 * kMiB);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.log, kExhausted);
    EXPECT_EQ(refused.reservedBytes, 0u);
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);

    // 200 + 56 MiB is exactly the limit, so one byte over is refused and the even amount goes on
    // to the payload.
    const FrameRead overByOne = readHeadOnly(56 * kMiB + 1);
    EXPECT_EQ(overByOne.log, kExhausted);
    const FrameRead upToTheLimit = readHeadOnly(56 * kMiB);
    EXPECT_NE(upToTheLimit.log.find("Payload size mismatch"), std::string::npos) << upToTheLimit.log;
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);
}

TEST(InboundBudget, AFrameThatFitsIsReadAndHoldsItsBytesUntilReleased) {
    InboundPayloadReservation others;
    ASSERT_TRUE(others.tryAdd(200 * kMiB));
    const std::string payload = patternPayload(50 * kMiB);

    LoopbackPair pair = makeLoopbackPair();
    // The peer writes on its own thread because 50 MiB can exceed what the socket buffers hold,
    // and the send would then block with nobody reading.
    std::thread peer([&] { RawPeer(pair.far.fd()).sendFrame(kSnapshot, payload); });
    MessageType type{};
    std::string received;
    InboundPayloadReservation reservation;
    const int result = orvane::net::receiveFullMessage(pair.near.fd(), type, received, reservation, true, true);
    peer.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(received == payload);
    EXPECT_EQ(reservation.bytes(), 50 * kMiB);
    EXPECT_EQ(inboundPayloadReserved(), 250 * kMiB);
    reservation.release();
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);
}

TEST(InboundBudget, TheNextReadGivesBackWhatTheLastFrameHeld) {
    LoopbackPair pair = makeLoopbackPair();
    RawPeer peer(pair.far.fd());
    // Both frames are small enough to wait in the socket until they are read one after the other.
    peer.sendFrame(4, "ab");
    peer.sendFrame(4, "");
    MessageType type{};
    std::string payload;
    InboundPayloadReservation reservation;
    ASSERT_EQ(orvane::net::receiveFullMessage(pair.near.fd(), type, payload, reservation, true, false), 1);
    EXPECT_EQ(inboundPayloadReserved(), 2u);
    // The same reservation object is passed again. The empty frame reserves nothing, so a total of
    // zero shows that the first frame's 2 bytes were dropped.
    ASSERT_EQ(orvane::net::receiveFullMessage(pair.near.fd(), type, payload, reservation, true, false), 1);
    EXPECT_EQ(payload, "");
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

TEST(InboundBudget, AStalledLargeFrameHoldsAtMostOneStep) {
    LoopbackPair pair = makeLoopbackPair();
    RawPeer peer(pair.far.fd());
    auto reader = std::async(std::launch::async, [&] { return readFrameFrom(pair.near.fd(), true, false); });
    peer.send(frameHeadBytes(12, 40 * kMiB) + "z");

    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (inboundPayloadReserved() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    ASSERT_GT(inboundPayloadReserved(), 0u) << "the reader never reached the payload";
    // Gives the reader time to reserve further, which it must not do: one byte of the announced 40
    // MiB has come, so the first step is not yet full.
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(inboundPayloadReserved(), uint64_t{orvane::net::kPayloadReadStep});

    // The peer has to close before get(), which waits for a reader that is itself waiting for
    // payload.
    pair.far.reset();
    const FrameRead read = reader.get();
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

}  // namespace
