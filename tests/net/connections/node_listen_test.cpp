#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chain/BanEntry.h"
#include "net/io/SocketIO.h"
#include "support/StderrCapture.h"
#include "support/listening_node.h"
#include "support/raw_peer.h"
#include "testkit/AcceptSeam.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::OwnedSocket;
using orvane::test::RawPeer;
using orvane::test::stderrOf;

using ListenerTest = orvane::test::ListeningNodeTest;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(ListenerTest, AdmitsInboundPeersUnderTheirKeysAndRefusesTheFourthOfOneIp) {
    std::string log = startListening();
    std::vector<OwnedSocket> clients;
    std::vector<int> ports(4);
    log += stderrOf([&] {
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connectFrom("127.0.0.4", &ports[i]));
            ASSERT_TRUE(eventually([&] { return registeredCount() == static_cast<size_t>(i + 1); }));
        }
        clients.push_back(connectFrom("127.0.0.4", &ports[3]));
        EXPECT_TRUE(RawPeer(clients[3].fd()).sawClose(5s));
    });
    for (int i = 0; i < 3; ++i) {
        const std::string key = "127.0.0.4:" + std::to_string(ports[i]);
        std::lock_guard lock(net->connectionsMutex);
        ASSERT_TRUE(net->peerSockets.contains(key)) << key;
        EXPECT_TRUE(net->connectionInfo.at(key).inbound);
    }
    EXPECT_EQ(registeredCount(), 3u);
    EXPECT_NE(log.find("[INFO Network] Accepted connection from: 127.0.0.4:" + std::to_string(ports[3]) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, "[SECURITY] Reject inbound (limits): 127.0.0.4\n"), 1u) << log;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(RawPeer(clients[i].fd()).sawClose(1ms));
}

// A port that both families could bind a moment ago: a dual-stack socket held it for IPv4 and IPv6.
int freeDualStackPort() {
    OwnedSocket probe(::socket(AF_INET6, SOCK_STREAM, 0));
    const int off = 0;
    (void)::setsockopt(probe.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin6_port);
}

// On the node's own port the IPv6 socket already takes IPv4 peers; a second
// bind of that port for IPv4 can only fail, and its error line would tell an
// operator that another program holds the port.
TEST_F(ListenerTest, OnItsPortOneDualStackListenerServesBothFamiliesWithoutAnErrorLine) {
    const int port = freeDualStackPort();
    ASSERT_GT(port, 0);
    (void)stderrOf([&] {
        net.reset();
        net = std::make_unique<OrvaneNode>(port, *chain, OrvaneNode::FULL_NODE);
        net->stopBestPeerBroadcastSystem();
    });
    const std::string log = startListening();
    EXPECT_EQ(log.find("[ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO Network] Listening on [::]:" + std::to_string(port) + " (dual stack if supported)\n"),
              std::string::npos)
        << log;

    OwnedSocket overIpv4(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(static_cast<uint16_t>(port));
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    OwnedSocket overIpv6(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(static_cast<uint16_t>(port));
    ipv6.sin6_addr = in6addr_loopback;
    const std::string accepted = stderrOf([&] {
        EXPECT_EQ(::connect(overIpv4.fd(), reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4), 0);
        EXPECT_EQ(::connect(overIpv6.fd(), reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6), 0);
        EXPECT_TRUE(eventually([&] { return registeredCount() == 2; }));
    });
    EXPECT_NE(accepted.find("[INFO Network] Accepted connection from: 127.0.0.1:"), std::string::npos) << accepted;
    EXPECT_NE(accepted.find("[INFO Network] Accepted connection from: ::1:"), std::string::npos) << accepted;
}

TEST_F(ListenerTest, ABannedIpIsClosedWithOneLine) {
    (void)stderrOf([&] { chain->banIp("127.0.0.3", BanSeverity::MEDIUM, "test"); });
    (void)startListening();
    const std::string log = stderrOf([&] {
        const OwnedSocket banned = connectFrom("127.0.0.3");
        EXPECT_TRUE(RawPeer(banned.fd()).sawClose(5s));
    });
    EXPECT_NE(log.find("[WARN Network] Rejected banned peer 127.0.0.3\n"), std::string::npos) << log;
    EXPECT_EQ(registeredCount(), 0u);
}

TEST_F(ListenerTest, StopWhenIdleReturnsAndLeavesNoListener) {
    const std::string started = startListening();
    EXPECT_NE(started.find("[INFO Network] Listening on "), std::string::npos) << started;
    const int port = listeningPort();
    const auto begin = std::chrono::steady_clock::now();
    const std::string log = stderrOf([&] { net->stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_NE(log.find("[INFO Network] Stopped listening for incoming peers.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO Network] OrvaneNode fully stopped (listeners + peers closed).\n"), std::string::npos);
    EXPECT_EQ(log.find("accept failed"), std::string::npos) << "the wake-up is no failure: " << log;
    EXPECT_EQ(net->listenSockets[0], -1);
    EXPECT_EQ(net->listenSockets[1], -1);
    EXPECT_FALSE(net->listenThreads[0].joinable() || net->listenThreads[1].joinable());
    EXPECT_EQ(chain->networkNode.load(), nullptr);

    // Nobody answers on the port any more, the dialler and the one-shot sockets refuse.
    OwnedSocket probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(probe.fd(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    EXPECT_EQ(stderrOf([&] { net->connectToPeer("192.0.2.1", 9999); }), "");
    EXPECT_EQ(net->openRequestSocket(AF_INET), -1);

    // The destructor stops once more and says so again.
    const std::string again = stderrOf([&] { net.reset(); });
    EXPECT_EQ(occurrences(again, "[INFO Network] Stopped listening for incoming peers.\n"), 1u) << again;
    EXPECT_EQ(occurrences(again, "[INFO Network] OrvaneNode fully stopped (listeners + peers closed).\n"), 1u);
}

TEST_F(ListenerTest, StopWithPeersClosesThemAndWaitsForTheirThreads) {
    (void)startListening();
    std::vector<OwnedSocket> clients;
    (void)stderrOf([&] {
        for (const char* source : {"127.0.0.5", "127.0.0.6", "127.0.0.6"}) clients.push_back(connectFrom(source));
        ASSERT_TRUE(eventually([&] { return registeredCount() == 3; }));
        net->stop();
    });
    {
        std::lock_guard lock(net->peerThreadMutex);
        EXPECT_EQ(net->activePeerThreads, 0u);
    }
    EXPECT_EQ(registeredCount(), 0u);
    for (const OwnedSocket& client : clients) EXPECT_TRUE(RawPeer(client.fd()).sawClose(1s));
}

TEST_F(ListenerTest, StopCutsShortAOneShotRequestToASilentPeer) {
    // A peer that accepts (by its backlog) and never answers.
    OwnedSocket silent(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent.fd(), 4), 0);
    ASSERT_EQ(::getsockname(silent.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    std::promise<void> waiting;
    auto request = std::async(std::launch::async, [&] {
        const int socket = net->openRequestSocket(AF_INET);
        if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            waiting.set_value();
            return -3;
        }
        waiting.set_value();
        char reply[9];
        // The answer a one-shot request waits for, for up to a minute.
        const int result = orvane::net::receiveAll(socket, reply, sizeof reply, netSteadyNow() + 60s);
        net->closeRequestSocket(socket);
        return result;
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);  // into the receive
    const auto begin = std::chrono::steady_clock::now();
    (void)stderrOf([&] { net->stop(); });
    ASSERT_EQ(request.wait_for(2s), std::future_status::ready) << "the one-shot request still hangs";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(request.get(), 0);  // the peer "closed": the shutdown
    EXPECT_TRUE(net->requestSockets.empty());
    EXPECT_EQ(net->openRequestSocket(AF_INET), -1) << "a one-shot socket opened after stop";
}

// When the process runs short of descriptors, socket buffers or memory,
// accept fails at once for as long as the shortage lasts; a listener that
// retries at once fills the log and a core. The shortage comes from the
// accept seam: a descriptor limit on the whole process would starve its
// other threads too (the store's, a sanitizer's), and the test would check
// their luck instead of the listener's pause.
struct AcceptShortage {
    const char* name;
    int error;
};

void PrintTo(const AcceptShortage& shortage, std::ostream* out) { *out << shortage.name; }

class ListenerShortageTest : public ListenerTest, public testing::WithParamInterface<AcceptShortage> {};

TEST_P(ListenerShortageTest, AcceptPausesInsteadOfSpinning) {
    const int error = GetParam().error;
    const orvane::test::StderrCapture capture;
    std::optional<orvane::testkit::ScopedAcceptFailure> shortage(std::in_place, error);
    std::string log = startListening();
    // Waits in the kernel's queue while the listener cannot take it.
    const OwnedSocket client = connectFrom("127.0.0.5");
    // A few retries of each listener, however slowly the machine runs them.
    ASSERT_TRUE(eventually([&] { return shortage->failedCount() >= 4; }));
    const std::vector<orvane::testkit::FailedAccept> failures = shortage->failures();
    shortage.reset();
    ASSERT_TRUE(eventually([&] { return registeredCount() == 1; }))
        << "the waiting peer was not taken once the shortage ended";
    log += capture.text();

    // A spin retries within microseconds; a pause waits a noticeable while
    // between two calls on the same socket, whatever the load.
    std::map<int, std::chrono::steady_clock::time_point> lastCall;
    auto shortestGap = std::chrono::steady_clock::duration::max();
    for (const auto& failure : failures) {
        if (const auto last = lastCall.find(failure.socket); last != lastCall.end()) {
            shortestGap = std::min(shortestGap, failure.at - last->second);
        }
        lastCall[failure.socket] = failure.at;
    }
    ASSERT_NE(shortestGap, std::chrono::steady_clock::duration::max()) << "no listener retried";
    EXPECT_GE(shortestGap, 50ms) << failures.size() << " failed calls";
    EXPECT_GE(occurrences(log, std::string("[ERROR Network] accept failed: ") + std::strerror(error) + "\n"), 1u)
        << log.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(EachShortage, ListenerShortageTest,
                         testing::Values(AcceptShortage{"Descriptors", EMFILE},
                                         AcceptShortage{"SystemDescriptors", ENFILE},
                                         AcceptShortage{"SocketBuffers", ENOBUFS},
                                         AcceptShortage{"Memory", ENOMEM}),
                         [](const testing::TestParamInfo<AcceptShortage>& info) { return info.param.name; });

}  // namespace
