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
using orvane::net::inboundPayloadReserved;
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
    EXPECT_EQ(inboundPayloadReserved(), 0u);
    InboundPayloadReservation tooMuch;
    EXPECT_FALSE(tooMuch.tryAdd(kInboundPayloadLimit + 1));
    EXPECT_EQ(inboundPayloadReserved(), 0u);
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

    const FrameRead refused = readHeadOnly(100 * kMiB);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.log, kExhausted);
    EXPECT_EQ(refused.reservedBytes, 0u);
    EXPECT_EQ(inboundPayloadReserved(), 200 * kMiB);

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
    peer.sendFrame(4, "ab");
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

TEST(InboundBudget, AStalledLargeFrameHoldsAtMostOneStep) {
    LoopbackPair pair = makeLoopbackPair();
    RawPeer peer(pair.far.fd());
    auto reader = std::async(std::launch::async, [&] { return readFrameFrom(pair.near.fd(), true, false); });
    peer.send(frameHeadBytes(12, 40 * kMiB) + "z");

    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (inboundPayloadReserved() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    ASSERT_GT(inboundPayloadReserved(), 0u) << "the reader never reached the payload";
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(inboundPayloadReserved(), uint64_t{orvane::net::kPayloadReadStep});

    pair.far.reset();
    const FrameRead read = reader.get();
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

}  // namespace
