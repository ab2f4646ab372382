// Peers that announce large frames and stop short of their last byte, against
// a node that really listens: they must not take the inbound budget from the
// other peers, whose small messages are served while the attack holds.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/wire/ChainDataWire.h"
#include "net/io/InboundBudget.h"
#include "support/StderrCapture.h"
#include "support/listening_node.h"
#include "support/raw_peer.h"
#include "support/served_connection.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::inboundPayloadReserved;
using orvane::test::OwnedSocket;
using orvane::test::RawPeer;
using orvane::test::stderrOf;

constexpr uint32_t kMiB = 1048576;

// Writes what the node takes of `bytes`; false once the node has closed.
bool sendUntilClosed(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return false;
        sent += static_cast<size_t>(result);
    }
    return true;
}

// Whether the node has closed its side of `fd`.
bool closedByNode(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The first frame of `type` the node writes on `peer` within 5 s, passing over others.
std::optional<orvane::test::ReceivedFrame> awaitFrame(const RawPeer& peer, MessageType type) {
    for (;;) {
        std::optional<orvane::test::ReceivedFrame> frame = peer.readFrame(5s);
        if (!frame || frame->type == toByte(type)) return frame;
    }
}

using StalledFramesTest = orvane::test::ListeningNodeTest;

TEST_F(StalledFramesTest, BatchesStalledOneByteShortLeaveRoomForAnInvAndAHello) {
    (void)startListening();
    // A verified peer that will announce a block while the attack holds.
    const OwnedSocket honest = connectFrom("127.0.0.5");
    const RawPeer honestPeer(honest.fd());
    honestPeer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
    ASSERT_TRUE(awaitFrame(honestPeer, MessageType::HELLO_ACK).has_value());

    // Seven connections from three IPs announce 6 x 40 MiB and 16 MiB of
    // block batches, enough for the whole budget, and each send all but the last byte.
    struct Attacker {
        std::string ip;
        uint32_t length;
        OwnedSocket socket;
    };
    std::vector<Attacker> attackers;
    for (const char* ip : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3"}) {
        attackers.push_back({ip, 40 * kMiB, OwnedSocket()});
    }
    attackers.push_back({"127.0.0.4", 16 * kMiB, OwnedSocket()});
    const std::string body(40 * kMiB, 'x');
    (void)stderrOf([&] {
        for (Attacker& attacker : attackers) {
            attacker.socket = connectFrom(attacker.ip);
            const RawPeer peer(attacker.socket.fd());
            peer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
            ASSERT_TRUE(awaitFrame(peer, MessageType::HELLO_ACK).has_value()) << attacker.ip;
            (void)sendUntilClosed(attacker.socket.fd(), orvane::test::frameHeadBytes(
                                                            toByte(MessageType::BLOCKS_DATA_LZ4), attacker.length) +
                                                            body.substr(0, attacker.length - 1));
        }
        // The attack holds once every frame the node kept reading has all its bytes reserved.
        ASSERT_TRUE(eventually([&] {
            uint64_t held = 0;
            for (const Attacker& attacker : attackers) {
                if (!closedByNode(attacker.socket.fd())) held += attacker.length;
            }
            return inboundPayloadReserved() == held;
        }, 30s)) << "reserved: " << inboundPayloadReserved();
    });
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        EXPECT_LE(orvane::net::inboundPayloadReservedBy(ip), orvane::net::kInboundSharePerIp) << ip;
    }
    EXPECT_LT(inboundPayloadReserved(), orvane::net::kInboundPayloadLimit - kMiB);

    std::string log = stderrOf([&] {
        honestPeer.sendFrame(toByte(MessageType::INV), orvane::net::encodeInventory(std::string(64, 'a')));
        const auto asked = awaitFrame(honestPeer, MessageType::GET_DATA);
        EXPECT_TRUE(asked.has_value()) << "the verified peer's INV was not served";

        const OwnedSocket newcomer = connectFrom("127.0.0.6");
        const RawPeer newPeer(newcomer.fd());
        newPeer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
        EXPECT_TRUE(awaitFrame(newPeer, MessageType::HELLO_ACK).has_value()) << "the new peer's HELLO was not served";
    });
    EXPECT_EQ(log.find("Global inbound payload budget exhausted"), std::string::npos) << log;
}

// Addresses of one network group, each with two verified connections that
// send the head of a 40 and a 24 MiB block batch and all but its last MiB:
// four of them ask for the whole budget, and each stays inside its host's share.
TEST_F(StalledFramesTest, AFewHostsOfOneGroupHoldingLargeFramesLeaveSmallFramesTheirRoom) {
    (void)startListening();
    const OwnedSocket honest = connectFrom("127.0.0.5");
    const RawPeer honestPeer(honest.fd());
    honestPeer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
    ASSERT_TRUE(awaitFrame(honestPeer, MessageType::HELLO_ACK).has_value());

    std::vector<std::pair<uint32_t, OwnedSocket>> attackers;
    const std::string body(40 * kMiB, 'x');
    (void)stderrOf([&] {
        for (int host = 1; host <= 4; ++host) {
            const std::string ip = "127.1.0." + std::to_string(host);
            for (const uint32_t length : {40 * kMiB, 24 * kMiB}) {
                attackers.emplace_back(length, connectFrom(ip));
                const int fd = attackers.back().second.fd();
                const RawPeer peer(fd);
                peer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
                ASSERT_TRUE(awaitFrame(peer, MessageType::HELLO_ACK).has_value()) << ip;
                (void)sendUntilClosed(fd, orvane::test::frameHeadBytes(toByte(MessageType::BLOCKS_DATA_LZ4), length) +
                                              body.substr(0, length - kMiB));
            }
        }
        // The attack holds once every frame the node kept reading has all its bytes reserved.
        ASSERT_TRUE(eventually([&] {
            uint64_t held = 0;
            for (const auto& [length, socket] : attackers) {
                if (!closedByNode(socket.fd())) held += length;
            }
            return inboundPayloadReserved() == held;
        }, 30s)) << "reserved: " << inboundPayloadReserved();
    });
    EXPECT_LE(orvane::net::inboundPayloadReservedByGroup("127.1.0.1"), orvane::net::kInboundSharePerGroup);

    std::string log = stderrOf([&] {
        honestPeer.sendFrame(toByte(MessageType::INV), orvane::net::encodeInventory(std::string(64, 'b')));
        EXPECT_TRUE(awaitFrame(honestPeer, MessageType::GET_DATA).has_value()) << "the verified peer's INV was not served";
        const OwnedSocket newcomer = connectFrom("127.2.0.6");
        const RawPeer newPeer(newcomer.fd());
        newPeer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
        EXPECT_TRUE(awaitFrame(newPeer, MessageType::HELLO_ACK).has_value()) << "the new peer's HELLO was not served";
    });
    EXPECT_EQ(log.find("Global inbound payload budget exhausted"), std::string::npos) << log;
    EXPECT_EQ(log.find("[RLIMIT]"), std::string::npos) << log;
}

}  // namespace
