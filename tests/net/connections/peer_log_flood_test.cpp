// What a flooding peer makes the node write to its log: one verified
// connection sending cheap frames (PINGs, tip reports) far above its rate for
// minutes, and one host opening connections beyond its limit and dropping
// them again. The log sits beside the chain store, so what it grows by must
// not follow the peer's pace.
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/wire/ChainDataWire.h"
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
constexpr size_t kLogBytesPerPeerMinute = 32 * 1024;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class FrameFloodTest : public orvane::test::NetNodeTest {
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

TEST_F(FrameFloodTest, APeerSendingCheapFramesFarAboveItsRateGrowsTheLogByABoundedAmountPerMinute) {
    struct Case {
        const char* name;
        MessageType type;
        std::string payload;
        std::string sampleLine;  // one of the lines the flood causes, kept as it was
    };
    const std::vector<Case> cases = {
        {"PING flood", MessageType::PING, "", "[INFO handleClient] Received PING from "},
        {"tip report flood", MessageType::LATEST_BLOCK_INFO_RESPONSE, orvane::net::serializeLatestBlockInfo(-1, ""),
         "[SYNC] Peer "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedConnection connection(*net, true);
        connection.verifyInbound();
        // 200 frames a second, five times what the rate lets through, for three minutes.
        std::string burst;
        for (int i = 0; i < 200; ++i) burst += orvane::test::frameBytes(toByte(c.type), c.payload);
        std::vector<size_t> perMinute;
        const size_t start = log.text().size();
        size_t before = start;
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
        const std::string text = log.text().substr(start);
        for (size_t minute = 0; minute < perMinute.size(); ++minute) {
            std::printf("%s: %zu log bytes in minute %zu\n", c.name, perMinute[minute], minute + 1);
            EXPECT_LE(perMinute[minute], kLogBytesPerPeerMinute) << "minute " << minute + 1;
        }
        // The texts stay as they were, and what was withheld is counted.
        EXPECT_NE(text.find("[RLIMIT] Dropping msg type " + std::to_string(toByte(c.type)) +
                            " from 127.0.0.1 (cost=0.25, rate exceeded)\n"),
                  std::string::npos);
        EXPECT_NE(text.find(c.sampleLine), std::string::npos);
        EXPECT_GE(occurrences(text, "rate-drop lines caused by 127.0.0.1 within 60 s.\n"), 2u) << text;
    }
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
