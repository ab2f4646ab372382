// What a flooding peer makes the node write to its log: one verified
// connection sending PINGs far above its rate for minutes, and one host
// opening connections beyond its limit and dropping them again. The log sits
// beside the chain store, so what it grows by must not follow the peer's pace.
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/listening_node.h"
#include "support/net_node_fixture.h"
#include "support/raw_peer.h"
#include "support/served_connection.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::OwnedSocket;
using orvane::test::RawPeer;
using orvane::test::ServedConnection;

// What one peer may make the node write in a minute: a few dozen lines of
// each kind it can cause and their summaries, far below a line per frame.
constexpr size_t kLogBytesPerPeerMinute = 12 * 1024;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class PingFloodTest : public orvane::test::NetNodeTest {
protected:
    // Waits until the loop has read every byte sent so far and finished with it.
    void waitUntilServed(const ServedConnection& connection) const {
        int unread = 1;
        while (::ioctl(connection.nearFd(), FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
        const int reads = clock.reads();
        while (clock.reads() < reads + 2) std::this_thread::yield();
    }

    orvane::test::StderrCapture log;  // before the clock and the connection, so it outlives their lines
    orvane::test::VirtualNetClock clock;
};

TEST_F(PingFloodTest, APeerPingingFarAboveItsRateGrowsTheLogByABoundedAmountPerMinute) {
    ServedConnection connection(*net, true);
    connection.verifyInbound();
    // 200 PINGs a second, five times what the rate lets through, for three minutes.
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += orvane::test::frameBytes(toByte(MessageType::PING), "");
    std::vector<size_t> perMinute;
    size_t before = log.text().size();
    for (int second = 1; second <= 180; ++second) {
        connection.peer().send(burst);
        waitUntilServed(connection);
        clock.advance(1s);
        if (second % 60 == 0) {
            const size_t now = log.text().size();
            perMinute.push_back(now - before);
            before = now;
        }
    }
    connection.endFromPeer();
    const std::string text = log.text();
    for (size_t minute = 0; minute < perMinute.size(); ++minute) {
        std::printf("PING flood: %zu log bytes in minute %zu\n", perMinute[minute], minute + 1);
        EXPECT_LE(perMinute[minute], kLogBytesPerPeerMinute) << "minute " << minute + 1;
    }
    // The texts stay as they were, and what was withheld is counted.
    EXPECT_NE(text.find("[RLIMIT] Dropping msg type 4 from 127.0.0.1 (cost=0.25, rate exceeded)\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO handleClient] Received PING from " + connection.key() + ". Sending ACK.\n"),
              std::string::npos);
    EXPECT_GE(occurrences(text, "rate-drop lines caused by 127.0.0.1 within 60 s.\n"), 2u) << text;
}

using ConnectionFloodTest = orvane::test::ListeningNodeTest;

TEST_F(ConnectionFloodTest, AHostOpeningConnectionsAtItsOwnPaceGrowsTheLogByABoundedAmount) {
    (void)startListening();
    std::string text;
    const std::string log = orvane::test::stderrOf([&] {
        std::vector<OwnedSocket> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(connectFrom("127.0.0.4"));
            ASSERT_TRUE(eventually([&] { return registeredCount() == static_cast<size_t>(i + 1); }));
        }
        // Refused at the limit, one after another.
        for (int i = 0; i < 300; ++i) {
            const OwnedSocket refused = connectFrom("127.0.0.4");
            ASSERT_TRUE(RawPeer(refused.fd()).sawClose(5s)) << i;
        }
        // Admitted and dropped again at once.
        for (int i = 0; i < 100; ++i) {
            held.pop_back();
            ASSERT_TRUE(eventually([&] { return registeredCount() == 2; })) << i;
            held.push_back(connectFrom("127.0.0.4"));
            ASSERT_TRUE(eventually([&] { return registeredCount() == 3; })) << i;
        }
        held.clear();
        ASSERT_TRUE(eventually([&] { return registeredCount() == 0; }));
    });
    std::printf("Connection flood (300 refused, 100 dropped): %zu log bytes\n", log.size());
    EXPECT_LE(log.size(), kLogBytesPerPeerMinute) << log;
    EXPECT_NE(log.find("[SECURITY] Reject inbound (limits): 127.0.0.4\n"), std::string::npos);
    EXPECT_NE(log.find("[INFO Network] Accepted connection from: 127.0.0.4:"), std::string::npos);
}

}  // namespace
