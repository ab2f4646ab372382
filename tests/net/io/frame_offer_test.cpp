// The write of a volunteered frame: a socket that takes nothing leaves the
// stream as it was, a frame it takes in part is finished by the deadline or
// reported broken, and a socket with room takes the whole frame at once.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/io/FrameOffer.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::FrameOffer;
using orvane::net::offerFrameNow;

struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = fds[0];
        far = fds[1];
        const int size = 4096;
        ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~SocketPair() {
        ::close(near);
        ::close(far);
    }
    // Writes until the socket takes nothing more; returns how many bytes it took.
    size_t fill() const {
        size_t taken = 0;
        const std::string chunk(512, 'f');
        for (ssize_t n; (n = ::send(near, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;) {
            taken += static_cast<size_t>(n);
        }
        return taken;
    }
    // Everything readable now.
    std::string drain() const {
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(far, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

const std::string kHead = "HEAD-9byt";

TEST(FrameOffer, TakesTheWholeFrameOrNothingUnlessItCanFinishIt) {
    orvane::test::VirtualNetClock clock;  // the retries of a partial frame move it instead of sleeping
    {
        SCOPED_TRACE("room: the whole frame at once");
        SocketPair pair;
        EXPECT_EQ(offerFrameNow(pair.near, kHead, "payload", clock.now() + 1s), FrameOffer::Sent);
        EXPECT_EQ(pair.drain(), kHead + "payload");
    }
    {
        SCOPED_TRACE("no room: nothing written, the stream stays whole");
        SocketPair pair;
        const size_t filled = pair.fill();
        const NetTime before = clock.now();
        EXPECT_EQ(offerFrameNow(pair.near, kHead, "payload", clock.now() + 1s), FrameOffer::NoRoom);
        EXPECT_EQ(clock.now(), before) << "no wait at all";
        EXPECT_EQ(pair.drain().size(), filled);
    }
    {
        SCOPED_TRACE("room for a part, nobody reads: broken at the deadline, not before");
        SocketPair pair;
        (void)pair.fill();
        (void)::recv(pair.far, std::string(2048, '\0').data(), 2048, MSG_DONTWAIT);  // a little room
        const std::string payload(256 * 1024, 'p');
        const NetTime before = clock.now();
        EXPECT_EQ(offerFrameNow(pair.near, kHead, payload, clock.now() + 1s), FrameOffer::Failed);
        EXPECT_GE(clock.now() - before, 1s);
        EXPECT_LE(clock.now() - before, 1100ms);
    }
    {
        SCOPED_TRACE("room for a part, the reader catches up: the frame is finished whole");
        SocketPair pair;
        const size_t filled = pair.fill();
        std::string got(1024, '\0');
        const ssize_t early = ::recv(pair.far, got.data(), got.size(), MSG_DONTWAIT);  // a little room
        ASSERT_GT(early, 0);
        got.resize(static_cast<size_t>(early));
        clock.onEveryPause([&] { got += pair.drain(); });
        const std::string payload(64 * 1024, 'p');
        EXPECT_EQ(offerFrameNow(pair.near, kHead, payload, clock.now() + 5s), FrameOffer::Sent);
        clock.onEveryPause({});
        got += pair.drain();
        EXPECT_EQ(got.size(), filled + kHead.size() + payload.size());
        EXPECT_EQ(got.substr(filled), kHead + payload);
    }
}

}  // namespace
