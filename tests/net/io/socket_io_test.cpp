#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/io/SocketIO.h"
#include "support/StderrCapture.h"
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

// A peer that reads nothing moves no byte in the first rate window: given up
// after 5 s (100 pauses), before the 300 pauses in a row would end it.
TEST(SocketIo, APeerThatStopsReadingIsGivenUpAfterOneRateWindow) {
    VirtualNetClock clock;
    LoopbackPair pair = stalledPair();
    const std::string data(1 << 20, 'x');
    const orvane::test::StderrCapture capture;
    EXPECT_EQ(sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size())), -1);
    EXPECT_EQ(capture.text(), kNotReading);
    EXPECT_EQ(clock.pauses(), 100);
}

// A local stream pair with small buffers (TCP's window updates would add
// stalls of their own to a reader's pace); the near end is the writer.
LoopbackPair smallStreamPair(bool nonBlocking) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    LoopbackPair pair{orvane::test::OwnedSocket(ends[0]), orvane::test::OwnedSocket(ends[1])};
    orvane::test::setSmallBuffers(pair.near.fd());
    orvane::test::setSmallBuffers(pair.far.fd());
    if (nonBlocking) ::fcntl(pair.near.fd(), F_SETFL, ::fcntl(pair.near.fd(), F_GETFL) | O_NONBLOCK);
    return pair;
}

// Each pause of the writer stands for 50 ms, in which the reader takes a
// fixed share: a steady reader of that rate. A whole write may last a base
// of 5 s plus its size at 64 KiB/s, however steadily a slower reader
// progresses, so that no peer can hold a writer (and what it holds) without
// limit.
TEST(SocketIo, AWriteEndsAtADeadlineOfItsSizeAtTheMinimumRateWhateverTheReadersProgress) {
    const struct {
        const char* what;
        size_t bytes;
        size_t sharePerPause;
        bool completes;
    } cases[] = {
        {"1 MiB to a reader of 1 KiB/s", 1 << 20, 51, false},
        {"1 MiB to a reader of 40 KiB/s", 1 << 20, 2048, false},
        {"1 MiB to a reader of 80 KiB/s", 1 << 20, 4096, true},
        {"32 KiB to a reader of 20 KiB/s, within the base", 32 << 10, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualNetClock clock;
        LoopbackPair pair = smallStreamPair(true);
        size_t read = 0;
        clock.onEveryPause([&] {
            std::string share(c.sharePerPause, '\0');
            const ssize_t got = ::recv(pair.far.fd(), share.data(), share.size(), MSG_DONTWAIT);
            if (got > 0) read += static_cast<size_t>(got);
        });
        const std::string data(c.bytes, 'y');
        const orvane::test::StderrCapture capture;
        const int result = sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size()));
        const std::string log = capture.text();
        clock.onEveryPause(nullptr);
        if (c.completes) {
            EXPECT_EQ(result, static_cast<int>(data.size()));
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(log, kNotReading);
            EXPECT_LT(read, data.size());
        }
    }
}

// The minimum rate holds over short windows too: a reader below it loses
// the write within a window or two, however large the write (and however
// long its size-based deadline), while a reader at the rate keeps it.
TEST(SocketIo, AReaderBelowTheMinimumRateLosesALongWriteWithinSeconds) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        size_t sharePerPause;     // read per 50 ms of the writer's pauses
        size_t fastBytes;         // read at once before the slow pace starts
        bool completes;
    } cases[] = {
        {"8 MiB to a reader of 10 KiB/s", 512, 0, false},
        {"8 MiB to a reader of 60 KiB/s", 3072, 0, false},
        {"8 MiB to a reader that takes 4 MiB fast, then 10 KiB/s", 512, 4 << 20, false},
        {"8 MiB to a reader of 80 KiB/s", 4096, 0, true},
    };
    const size_t bytes = 8 << 20;  // a deadline of 5 s + 128 s at the minimum rate
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualNetClock clock;
        LoopbackPair pair = smallStreamPair(true);
        size_t read = 0;
        size_t readAtSlowStart = 0;
        int pausesAtSlowStart = -1;
        clock.onEveryPause([&] {
            const size_t share = read < c.fastBytes ? c.fastBytes - read : c.sharePerPause;
            std::string buffer(std::min<size_t>(share, 1 << 20), '\0');
            const ssize_t got = ::recv(pair.far.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) read += static_cast<size_t>(got);
            if (pausesAtSlowStart < 0 && read >= c.fastBytes) {
                pausesAtSlowStart = clock.pauses();
                readAtSlowStart = read;
            }
        });
        const std::string data(bytes, 'w');
        const orvane::test::StderrCapture capture;
        const int result = sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size()));
        const std::string log = capture.text();
        clock.onEveryPause(nullptr);
        const milliseconds slowFor = (clock.pauses() - std::max(pausesAtSlowStart, 0)) * milliseconds(50);
        if (c.completes) {
            EXPECT_EQ(result, static_cast<int>(data.size()));
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(log, kNotReading);
        EXPECT_LE(slowFor, milliseconds(10500)) << "the slow reader kept the write " << slowFor.count() << " ms";
        EXPECT_LT(read - readAtSlowStart, size_t{1} << 20);
    }
}

// A peer socket blocks for up to its 30 s send time-out in every send: a
// write must not wait in the kernel, or a peer that reads nothing holds it
// for minutes of real time that no deadline sees.
TEST(SocketIo, AWriteToAPeerThatReadsNothingNeverWaitsInTheKernel) {
    VirtualNetClock clock;
    LoopbackPair pair = smallStreamPair(false);
    orvane::test::setSendTimeout(pair.near.fd(), 30s);
    const std::string data(1 << 20, 'x');
    std::promise<int> result;
    std::future<int> done = result.get_future();
    const orvane::test::StderrCapture capture;
    std::thread writer([&] { result.set_value(sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size()))); });
    const bool returned = done.wait_for(10s) == std::future_status::ready;
    if (!returned) ::shutdown(pair.near.fd(), SHUT_RDWR);  // lets a write stuck in the kernel go
    writer.join();
    const std::string log = capture.text();
    EXPECT_TRUE(returned) << "the write waited in a blocking send";
    EXPECT_EQ(done.get(), -1);
    EXPECT_EQ(log, kNotReading);
}

TEST(SocketIo, AWriteToAClosedPeerFailsWithoutKillingTheProcess) {
    LoopbackPair pair = makeLoopbackPair();
    pair.far.reset();
    const std::string data(64 * 1024, 'z');
    const orvane::test::StderrCapture capture;
    int result = 0;
    for (int attempt = 0; attempt < 100 && result != -1; ++attempt) {
        result = sendAll(pair.near.fd(), data.data(), static_cast<int>(data.size()));
        std::this_thread::sleep_for(1ms);
    }
    const std::string log = capture.text();
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find(std::string("[ERROR sendAll] send failed with error: ") + std::strerror(EPIPE)),
              std::string::npos)
        << log;
}

}  // namespace
