#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/SocketIO.h"
#include "support/loopback.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::receiveAll;
using orvane::net::sendAll;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::VirtualNetClock;

constexpr const char* kNotReading = "[ERROR sendAll] Peer not reading, send timed out.\n";

// A connection with buffers small enough to fill at once, whose writing side
// reports a full buffer at once instead of waiting for a send time-out.
LoopbackPair stalledPair() {
    LoopbackPair pair = makeLoopbackPair();
    orvane::test::setSmallBuffers(pair.near.fd());
    orvane::test::setSmallBuffers(pair.far.fd());
    ::fcntl(pair.near.fd(), F_SETFL, ::fcntl(pair.near.fd(), F_GETFL) | O_NONBLOCK);
    return pair;
}

TEST(SocketIo, NothingToMoveIsZero) {
    LoopbackPair pair = makeLoopbackPair();
    char byte = 0;
    EXPECT_EQ(sendAll(pair.near.fd(), &byte, 0), 0);
    EXPECT_EQ(sendAll(pair.near.fd(), &byte, -5), 0);
    EXPECT_EQ(receiveAll(pair.near.fd(), &byte, 0, std::chrono::steady_clock::now() + 1s), 0);
    EXPECT_EQ(receiveAll(pair.near.fd(), &byte, -1, std::chrono::steady_clock::now() + 1s), 0);
}

TEST(SocketIo, APeerThatStopsReadingIsGivenUpAfterThreeHundredPauses) {
    VirtualNetClock clock;
    LoopbackPair pair = stalledPair();
    const std::string data(1 << 20, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size())), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNotReading);
    EXPECT_EQ(clock.pauses(), 300);
}

TEST(SocketIo, SendTimeOutsOfThirtySecondsEndTheWriteAfterAMinuteWithoutProgress) {
    VirtualNetClock clock;
    LoopbackPair pair = stalledPair();
    // Each look at the clock stands for one send that blocked for its 30 s time-out.
    clock.advanceOnEveryRead(30s);
    const std::string data(1 << 20, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size())), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNotReading);
    EXPECT_LE(clock.pauses(), 2) << "a stalled peer held the write for many time-outs";
}

TEST(SocketIo, ASlowButSteadyReaderIsNeverGivenUp) {
    VirtualNetClock clock;
    clock.sleepOnPause(1ms);
    // A local stream pair: TCP's window updates would add stalls of their own to the reader's pace.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    LoopbackPair pair{orvane::test::OwnedSocket(ends[0]), orvane::test::OwnedSocket(ends[1])};
    orvane::test::setSmallBuffers(pair.near.fd());
    ::fcntl(pair.near.fd(), F_SETFL, ::fcntl(pair.near.fd(), F_GETFL) | O_NONBLOCK);
    const std::string data(256 * 1024, 'y');
    std::atomic<size_t> drained{0};
    std::thread reader([&] {
        char buffer[1024];
        while (drained < data.size()) {
            std::this_thread::sleep_for(3ms);
            const ssize_t got = ::recv(pair.far.fd(), buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            drained += static_cast<size_t>(got);
        }
    });
    EXPECT_EQ(sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    ::shutdown(pair.near.fd(), SHUT_WR);  // ends the reader even when the write gave up
    reader.join();
    EXPECT_EQ(drained.load(), data.size());
    // Many more pauses in all than the limit of a run: progress starts each run afresh.
    EXPECT_GT(clock.pauses(), 300);
}

TEST(SocketIo, AWriteToAClosedPeerFailsWithoutKillingTheProcess) {
    LoopbackPair pair = makeLoopbackPair();
    pair.far.reset();
    const std::string data(64 * 1024, 'z');
    testing::internal::CaptureStderr();
    int result = 0;
    for (int attempt = 0; attempt < 100 && result != -1; ++attempt) {
        result = sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size()));
        std::this_thread::sleep_for(1ms);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find(std::string("[ERROR sendAll] send failed with error: ") + std::strerror(EPIPE)),
              std::string::npos)
        << log;
}

}  // namespace
