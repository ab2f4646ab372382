/*
 * Drives the frame reader with raw bytes and checks its result, its exact log text and the bytes
 * it reserved. A frame is 4 magic bytes, 1 type byte, a 4-byte length and the payload, and the
 * tests stop it in each of these fields. Results are 1 for a whole frame, 0 for a peer that closes
 * within the head, -2 for silence before a field begins, and -1 for refusals and other failures.
 * Tests of slow peers use a virtual clock, which must exist before the read starts so that minutes
 * pass without waiting.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/io/FrameReader.h"
#include "net/io/InboundBudget.h"
#include "support/frame_reading.h"
#include "support/loopback.h"
#include "support/raw_peer.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::inboundPayloadReserved;
using orvane::net::InboundPayloadReservation;
using orvane::test::FrameRead;
using orvane::test::frameBytes;
using orvane::test::frameHeadBytes;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::patternPayload;
using orvane::test::RawPeer;
using orvane::test::readFrameFrom;

constexpr uint32_t kMiB = 1048576;
constexpr const char* kPeerClosed = "[WARN receiveAll] Peer closed connection prematurely.\n";

// Sends `bytes`, closes the peer's side, and reads one frame.
FrameRead readAfterSending(const std::string& bytes, bool verified, bool allowLarge) {
    // Sending and reading happen on one thread, so `bytes` must fit in the socket buffers; larger
    // frames need a sending thread. Closing before the read makes the reader find the end of the
    // stream after the last byte instead of waiting for more.
    LoopbackPair pair = makeLoopbackPair();
    RawPeer(pair.far.fd()).send(bytes);
    pair.far.reset();
    return readFrameFrom(pair.near.fd(), verified, allowLarge);
}

// The type goes through std::to_string, which prints it as a number; streamed as a uint8_t it
// would come out as a character.
std::string tooLargeLine(uint32_t length, uint32_t cap, uint8_t type) {
    return "[SECURITY receiveFullMessage] Payload too large (" + std::to_string(length) + " > " + std::to_string(cap) +
           " bytes) for message type " + std::to_string(type) + ". Possible DOS attempt.\n";
}

// The 0 after "got" is the payload read's answer to a closed peer, not a byte count: it is also
// expected when one or two bytes of a three-byte payload did arrive.
std::string shortPayloadLines(uint32_t length) {
    return std::string(kPeerClosed) + "[ERROR receiveFullMessage] Payload size mismatch. Expected: " +
           std::to_string(length) + ", got: 0\n";
}

TEST(FrameReader, EveryTypeByteMeetsTheGateBeforeAndAfterTheHandshake) {
    // kCaps below lists the same 31 types. A new type missing here fails this test, while one
    // missing there merely leaves its cap unchecked.
    const std::set<int> protocolTypes = {1,  4,  5,  7,  8,  9,  10, 11, 12, 13, 14, 17, 18, 19, 20, 21,
                                         22, 23, 24, 40, 41, 42, 43, 60, 61, 62, 63, 64, 65, 66, 67};
    for (int type = 0; type <= 255; ++type) {
        for (const bool verified : {false, true}) {
            SCOPED_TRACE("type " + std::to_string(type) + (verified ? " verified" : " unverified"));
            // With a length of 0 the head is the entire frame, so an accepted type gives a
            // complete read.
            const FrameRead read = readAfterSending(frameHeadBytes(static_cast<uint8_t>(type), 0), verified, false);
            const bool handshake = type == 18 || type == 19;
            // The unsupported type is expected to be reported even on an unverified connection, so
            // the reader has to check the type before it checks for the handshake.
            if (!protocolTypes.contains(type)) {
                EXPECT_EQ(read.result, -1);
                EXPECT_EQ(read.log, "[SECURITY receiveFullMessage] Unsupported message type " + std::to_string(type) +
                                        ". Closing connection.\n");
            } else if (!verified && !handshake) {
                EXPECT_EQ(read.result, -1);
                EXPECT_EQ(read.log,
                          "[SECURITY receiveFullMessage] Non-handshake message before peer verification. Closing "
                          "connection.\n");
            } else {
                EXPECT_EQ(read.result, 1);
                EXPECT_EQ(read.type, type);
                EXPECT_EQ(read.payload, "");
                EXPECT_EQ(read.reservedBytes, 0u);  // an empty payload reserves nothing
                EXPECT_EQ(read.log, "");
            }
        }
    }
}

// connectionCap applies when allowLarge is false and oneShotCap when it is true. They differ for
// types 14, 23 and 65, which may be larger on a one-shot socket.
struct CapCase {
    uint8_t type;
    uint32_t connectionCap;
    uint32_t oneShotCap;
};

// The largest payload of each type, on a peer connection and on a one-shot socket.
const CapCase kCaps[] = {
    {1, 17825792, 17825792}, {4, 65536, 65536},       {5, 65536, 65536},       {7, 10489856, 10489856},
    {8, 4096, 4096},         {9, 4173, 4173},         {10, 65536, 65536},      {11, 65536, 65536},
    {12, 41943040, 41943040}, {13, 65536, 65536},     {14, 65536, 17825792},   {17, 65536, 65536},
    {18, 4096, 4096},        {19, 4096, 4096},        {20, 65536, 65536},      {21, 65536, 65536},
    {22, 65536, 65536},      {23, 65536, 134217728},  {24, 65536, 65536},      {40, 65536, 65536},
    {41, 9437184, 9437184},  {42, 65536, 65536},      {43, 1048576, 1048576},  {60, 65536, 65536},
    {61, 65536, 65536},      {62, 65536, 65536},      {63, 65536, 65536},      {64, 65536, 65536},
    {65, 65536, 16777216},   {66, 65536, 65536},      {67, 65536, 65536},
};

// A head at the cap passes on to the payload (which the closed peer never
// sends); one byte more is refused before anything is reserved.
void expectCap(uint8_t type, uint32_t cap, bool verified, bool allowLarge) {
    SCOPED_TRACE("type " + std::to_string(type) + " cap " + std::to_string(cap) + (verified ? "" : " unverified") +
                 (allowLarge ? " one-shot" : " connection"));
    // The short-payload log proves that the head was accepted. No payload is sent, so even a cap
    // of 128 MiB costs the test 9 bytes of traffic.
    const FrameRead atCap = readAfterSending(frameHeadBytes(type, cap), verified, allowLarge);
    EXPECT_EQ(atCap.result, -1);
    EXPECT_EQ(atCap.log, shortPayloadLines(cap));
    const FrameRead over = readAfterSending(frameHeadBytes(type, cap + 1), verified, allowLarge);
    EXPECT_EQ(over.result, -1);
    EXPECT_EQ(over.log, tooLargeLine(cap + 1, cap, type));
    EXPECT_EQ(over.reservedBytes, 0u);
}

TEST(FrameReader, EachTypeIsCappedAtItsLimitOnBothKindsOfSocket) {
    for (const CapCase& c : kCaps) {
        expectCap(c.type, c.connectionCap, true, false);
        expectCap(c.type, c.oneShotCap, true, true);
    }
    // Before the handshake the handshake texts may be as long as 64 KiB, on either kind of socket.
    for (const uint8_t type : {uint8_t{18}, uint8_t{19}}) {
        // Once verified, the same two types are held to the 4096 bytes in kCaps, so the larger cap
        // depends on the handshake still being open.
        expectCap(type, 65536, false, false);
        expectCap(type, 65536, false, true);
    }
    // The many failed reads above must have given back whatever they reserved for payloads that
    // never came.
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

// 65536 bytes is exactly the cap before the handshake, here with the payload really sent, so the
// whole length has to be reserved and delivered.
TEST(FrameReader, AHelloOfSixtyFourKibibytesIsReadWholeBeforeTheHandshake) {
    const std::string text = patternPayload(65536);
    const FrameRead read = readAfterSending(frameBytes(18, text), false, false);
    EXPECT_EQ(read.result, 1);
    EXPECT_EQ(read.type, 18);
    EXPECT_EQ(read.payload, text);
    EXPECT_EQ(read.reservedBytes, 65536u);
    EXPECT_EQ(read.log, "");
}

TEST(FrameReader, ForeignMagicIsRefusedAtOnceWithTheNumberInHex) {
    // The first four bytes, "GET ", are 47 45 54 20 in hex and are read as one big-endian number.
    // The rest of the request plays no part in the answer.
    const FrameRead read = readAfterSending("GET / HTTP/1.1\r\n", true, false);
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.log, "[ERROR receiveFullMessage] Invalid magic bytes. Got: 47455420, expected: 4f525641\n");
    // The length 4 is passed explicitly because a string built from the literal alone would end at
    // its first zero byte. The log drops leading zeros, so 00000001 appears as 1.
    const FrameRead small = readAfterSending(std::string("\0\0\0\x01", 4), true, false);
    EXPECT_EQ(small.log, "[ERROR receiveFullMessage] Invalid magic bytes. Got: 1, expected: 4f525641\n");
}

TEST(FrameReader, AFrameCutAtEveryOffsetFailsInTheFieldItEndsIn) {
    // The frame has 9 + 3 = 12 bytes, and type 19 is accepted before verification. Cuts 0 to 3 end
    // in the magic, 4 before the type, 5 to 8 in the length, 9 to 11 in the payload, and 12 is the
    // whole frame.
    const std::string frame = frameBytes(19, "abc");
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const FrameRead read = readAfterSending(frame.substr(0, cut), false, false);
        if (cut < 4) {
            EXPECT_EQ(read.result, 0);
            EXPECT_EQ(read.log, std::string(kPeerClosed) + "[ERROR receiveFullMessage] Failed to receive magic bytes.\n");
        } else if (cut == 4) {
            EXPECT_EQ(read.result, 0);
            EXPECT_EQ(read.log, std::string(kPeerClosed) + "[ERROR receiveFullMessage] Failed to receive message type.\n");
        } else if (cut < 9) {
            EXPECT_EQ(read.result, 0);
            EXPECT_EQ(read.log, std::string(kPeerClosed) + "[ERROR receiveFullMessage] Failed to receive payload size.\n");
        } else if (cut < frame.size()) {
            // From here on the head is complete, so the same closed peer gives -1 instead of 0,
            // and payload bytes that did arrive are not handed out.
            EXPECT_EQ(read.result, -1);
            EXPECT_EQ(read.log, shortPayloadLines(3));
            EXPECT_EQ(read.payload, "");
        } else {
            EXPECT_EQ(read.result, 1);
            EXPECT_EQ(read.payload, "abc");
            EXPECT_EQ(read.log, "");
        }
    }
}

TEST(FrameReader, APayloadLargerThanOneStepArrivesWholeAndInOrder) {
    // Two full steps of 1 MiB and a rest of 17 bytes, so the last step is a short one. Adding the
    // 9-byte head puts the step boundaries at 9 + 1 MiB and 9 + 2 MiB in the frame.
    const uint32_t length = 2 * kMiB + 17;
    const std::string payload = patternPayload(length);
    const std::string frame = frameBytes(12, payload);
    // Cut at the step boundaries and just after them, then deliver it whole.
    for (const size_t cut : {size_t{9}, size_t{9} + kMiB, size_t{10} + kMiB, size_t{9} + 2 * kMiB, frame.size() - 1,
                             frame.size()}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        LoopbackPair pair = makeLoopbackPair();
        // The sender needs its own thread, as 2 MiB may not fit in the socket buffers. It uses
        // `pair`, `frame` and `cut` by reference and so must be joined before the loop turns.
        std::thread peer([&] {
            RawPeer(pair.far.fd()).send(frame.substr(0, cut));
            pair.far.reset();
        });
        const FrameRead read = readFrameFrom(pair.near.fd(), true, false);
        peer.join();
        if (cut < frame.size()) {
            EXPECT_EQ(read.result, -1);
            EXPECT_EQ(read.log, shortPayloadLines(length));
            // Even with a single byte missing, the steps already received must not show up as a
            // payload.
            EXPECT_EQ(read.payload, "");
        } else {
            EXPECT_EQ(read.result, 1);
            EXPECT_TRUE(read.payload == payload) << "the payload was assembled out of order";
            EXPECT_EQ(read.reservedBytes, length);
            EXPECT_EQ(read.log, "");
        }
    }
    EXPECT_EQ(inboundPayloadReserved(), 0u);
}

TEST(FrameReader, SilenceWithinTheReceiveTimeOutIsNotAnError) {
    LoopbackPair pair = makeLoopbackPair();
    // Without a receive time-out the read would block for good, as this peer stays open and
    // silent.
    orvane::test::setReceiveTimeout(pair.near.fd(), 20ms);
    const FrameRead nothing = readFrameFrom(pair.near.fd(), true, false);
    EXPECT_EQ(nothing.result, -2);
    EXPECT_EQ(nothing.log, "");

    // A stall after the magic fails the type read; the next read starts inside the frame.
    RawPeer peer(pair.far.fd());
    peer.send(frameHeadBytes(4, 0).substr(0, 4));
    const FrameRead stalled = readFrameFrom(pair.near.fd(), true, false);
    // The time-out came before the first byte of the type field, so the result is -2 again, but
    // the magic has already been consumed and the failure is logged.
    EXPECT_EQ(stalled.result, -2);
    EXPECT_EQ(stalled.log, "[ERROR receiveFullMessage] Failed to receive message type.\n");
    peer.send(frameHeadBytes(4, 0).substr(4));
    // Left in the stream are the type 04 and four zero length bytes. The reader takes the first
    // four of these five as the magic, 04000000, which prints without its leading zero.
    const FrameRead lost = readFrameFrom(pair.near.fd(), true, false);
    EXPECT_EQ(lost.result, -1);
    EXPECT_EQ(lost.log, "[ERROR receiveFullMessage] Invalid magic bytes. Got: 4000000, expected: 4f525641\n");
}

// "OR" is half of the magic. A time-out inside a field is retried after a pause, unlike one before
// its first byte, and the reader gives up after 120 pauses. These move the virtual clock, so the
// real waiting is the 1 ms socket time-out on each try.
TEST(FrameReader, APeerThatStallsMidFieldIsGivenUpAfterOneHundredTwentyPauses) {
    orvane::test::VirtualNetClock clock;
    LoopbackPair pair = makeLoopbackPair();
    orvane::test::setReceiveTimeout(pair.near.fd(), 1ms);
    RawPeer(pair.far.fd()).send("OR");
    const FrameRead read = readFrameFrom(pair.near.fd(), true, false);
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.log,
              "[ERROR receiveAll] Too many retries (mid-transfer), giving up.\n"
              "[ERROR receiveFullMessage] Failed to receive magic bytes.\n");
    EXPECT_EQ(clock.pauses(), 120);
}

// Time moves by perClockRead at each look at the clock, so this value selects the field in which
// the deadline is noticed.
struct DeadlineCase {
    bool verified;
    std::chrono::seconds perClockRead;  // how long each look at the clock appears to take
    int result;
    std::string log;
};

TEST(FrameReader, AFrameMustArriveWithinFifteenSecondsBeforeTheHandshakeAndFiveMinutesAfter) {
    const std::string deadlineLine = "[SECURITY receiveAll] Message transfer exceeded its absolute deadline.\n";
    // The -1 after "got" is the payload read's failure result, where a closed peer would give 0.
    const std::string shortPayload = "[ERROR receiveFullMessage] Payload size mismatch. Expected: 1, got: -1\n";
    // The deadline is taken at the first look; each field's read looks once more before it
    // receives, and the payload's own deadline (20 s for one byte) is taken after the head.
    const DeadlineCase cases[] = {
        {false, 16s, -1, deadlineLine + "[ERROR receiveFullMessage] Failed to receive magic bytes.\n"},
        {false, 7s, -1, deadlineLine + "[ERROR receiveFullMessage] Failed to receive payload size.\n"},
        {false, 3s, -1, deadlineLine + shortPayload},
        {false, 2s, 1, ""},
        {true, 100s, -1, deadlineLine + "[ERROR receiveFullMessage] Failed to receive payload size.\n"},
        {true, 21s, -1, deadlineLine + shortPayload},
        {true, 19s, 1, ""},
    };
    // Before the handshake, 7 s per look puts the magic at 7 s, the type at 14 s and the length at
    // 21 s, the first beyond 15 s. Verified, 100 s per look reaches the length at 300 s, so
    // meeting the deadline exactly already counts. With 21 s the head is in time, but the
    // payload's own 20 s run out before its first look.
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.perClockRead.count()) + " s per look, verified " + std::to_string(c.verified));
        orvane::test::VirtualNetClock clock;
        clock.advanceOnEveryRead(c.perClockRead);
        // Type 18 is accepted with and without verification, so one frame serves both kinds of
        // case.
        const FrameRead read = readAfterSending(frameBytes(18, "x"), c.verified, false);
        EXPECT_EQ(read.result, c.result);
        EXPECT_EQ(read.log, c.log);
    }
}

// A verified peer sends a block batch in pieces: `bulk` bytes at once, then
// `pieces` pieces of `piece` bytes, the clock moving `gap` before each; then
// the clock moves 25 s more. The reader's socket wakes every 100 ms, and each
// piece is sent only once the reader has taken everything before it.
struct TrickleCase {
    const char* name;
    size_t bulk;
    size_t piece;
    int pieces;
    std::chrono::seconds gap;
    int result;
    std::string log;
};

// FIONREAD gives the bytes still queued for reading on `fd`. A failed ioctl counts as not taken,
// so a caller that loops on this also needs to stop when the reader ends.
bool taken(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
}

// Runs the reader on a second thread while this one sends pieces and moves the clock both share.
// `reader` is declared after the clock and the sockets, so its destructor waits for the thread
// before they go away.
FrameRead readTrickledFrame(const TrickleCase& c, uint32_t length) {
    orvane::test::VirtualNetClock clock;
    LoopbackPair pair = makeLoopbackPair();
    // The 100 ms are real time. They wake a reader that has nothing to receive, so it looks at the
    // clock again and notices that time was moved; the waits in sendAndWait depend on this.
    orvane::test::setReceiveTimeout(pair.near.fd(), 100ms);
    const std::string frame = frameBytes(12, patternPayload(length));
    // The head is there before the reader's first look, which would otherwise find nothing and return.
    RawPeer(pair.far.fd()).send(frame.substr(0, 9));
    auto reader = std::async(std::launch::async, [&] { return readFrameFrom(pair.near.fd(), true, false); });
    const auto readerDone = [&] { return reader.wait_for(0s) == std::future_status::ready; };
    // Sends without blocking on a reader that has already given up.
    const auto sendAndWait = [&](size_t from, size_t count) {
        // A send may take part of the bytes, so `done` moves on by what was accepted. The 10 ms
        // poll lets the loop notice in time that the reader has finished and no longer empties the
        // socket.
        for (size_t done = 0; done < count && !readerDone();) {
            pollfd writable{pair.far.fd(), POLLOUT, 0};
            if (::poll(&writable, 1, 10) != 1) continue;
            const ssize_t result =
                ::send(pair.far.fd(), frame.data() + from + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result > 0) done += static_cast<size_t>(result);
            // A full buffer or an interrupted call is tried again; another error ends the sending,
            // and the reader's result tells the rest.
            if (result < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        // wait_for doubles as the 1 ms sleep between two checks and ends the loop if the reader
        // has given up with bytes still queued.
        while (!taken(pair.near.fd()) && reader.wait_for(1ms) != std::future_status::ready) {
        }
        // Bytes taken from the socket are not yet counted: the reader notes
        // when they came at its next look at the clock. Moving the clock
        // before that look would date them later than they were sent, and a
        // loaded machine would then change which rule drops the frame.
        const int looked = clock.reads();
        while (clock.reads() == looked && reader.wait_for(1ms) != std::future_status::ready) {
        }
    };
    // Offsets count from the start of the frame, so the 9 head bytes sent earlier are included.
    size_t sent = 9 + c.bulk;
    sendAndWait(9, c.bulk);
    for (int i = 0; i < c.pieces && reader.wait_for(0s) != std::future_status::ready; ++i) {
        // The clock moves before the piece is sent, so piece i arrives i + 1 gaps after the bulk.
        clock.advance(c.gap);
        sendAndWait(sent, c.piece);
        sent += c.piece;
    }
    // 25 s exceeds the 20 s stall window but stays below the 36 s deadline, so a sender that
    // simply stops is dropped for stalling. A frame that is already complete is not affected.
    clock.advance(25s);
    return reader.get();
}

TEST(FrameReader, APayloadThatStopsOrTricklesIsDroppedWithinTwentySecondsAndItsLengthAtTheMinimumRate) {
    const uint32_t length = 8 * kMiB + 5;  // 20 s and 16 s at 512 KiB/s: due at 36 s
    const std::string mismatch =
        "[ERROR receiveFullMessage] Payload size mismatch. Expected: " + std::to_string(length) + ", got: -1\n";
    const std::string stalled =
        "[SECURITY receiveAll] Message transfer stalled: fewer than 262144 bytes in 20 s.\n" + mismatch;
    const std::string overdue = "[SECURITY receiveAll] Message transfer exceeded its absolute deadline.\n" + mismatch;
    // The two overdue cases bring 256 KiB within each 20 s, which satisfies the stall rule, but
    // pass 36 s unfinished: pieces 15 s apart reach 45 s with the third, and four pieces 10 s
    // apart end at 40 s. The last case sends 5 bytes and then eight times 1 MiB, complete at 32 s.
    // Single bytes 9 s apart fail the stall rule at 27 s, before the deadline.
    const TrickleCase cases[] = {
        {"all but the last byte, then nothing", length - 1, 0, 0, 0s, -1, stalled},
        {"the last ten bytes one at a time, 9 s apart", length - 10, 1, 10, 9s, -1, stalled},
        // Enough for the stall rule, but the frame would hold its room for minutes.
        {"all but 2 MiB at once, then 256 KiB every 15 s", length - 2 * kMiB, 262144, 8, 15s, -1, overdue},
        {"all but 1 MiB at once, then 256 KiB every 10 s", length - kMiB, 262144, 4, 10s, -1, overdue},
        {"1 MiB every 4 s", 5, kMiB, 8, 4s, 1, ""},
    };
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameRead read = readTrickledFrame(c, length);
        EXPECT_EQ(read.result, c.result);
        EXPECT_EQ(read.log, c.log);
        // A dropped frame has to return its room at once, although most of its payload had been
        // received in some cases.
        EXPECT_EQ(inboundPayloadReserved(), 0u);
    }
}

TEST(FrameReader, AReceiveErrorIsReportedWithItsNumber) {
    int ends[2];
    // A pipe can be read but is not a socket, so recv fails with ENOTSOCK without any peer. The
    // assertion comes before the owners because `ends` holds no valid descriptors if pipe fails.
    ASSERT_EQ(::pipe(ends), 0);
    orvane::test::OwnedSocket readEnd(ends[0]);
    orvane::test::OwnedSocket writeEnd(ends[1]);
    const FrameRead read = readFrameFrom(readEnd.fd(), true, false);
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.log, "[ERROR receiveAll] recv failed with error: " + std::to_string(ENOTSOCK) +
                            "\n[ERROR receiveFullMessage] Failed to receive magic bytes.\n");
}

}  // namespace
