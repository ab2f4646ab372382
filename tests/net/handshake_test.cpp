// The handshake text and its check, this node's own text, the peer list that
// follows a handshake, and the one-shot request socket against a raw peer
// that plays the accepting side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "net/HandshakeText.h"
#include "net/InboundBudget.h"
#include "support/loopback.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"
#include "support/raw_peer.h"
#include "support/served_connection.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using orvane::test::goodHandshakeText;
using orvane::test::makeLoopbackPair;
using orvane::test::OwnedSocket;
using orvane::test::RawPeer;
using orvane::test::registerTestConnection;
using orvane::test::markTestVerified;

// No connection is registered under this key in the handshake tests; it only labels the log lines
// and the noted height, so no socket is needed.
const std::string kKey = "192.0.2.7:40000";

// Taken from the build itself rather than written as a literal, so the tests keep matching when a
// consensus constant changes.
std::string ownHash() { return Block::calculateConsensusHash(); }

// Changes the first letter digit alone, so the result differs from the hash in case and nothing
// else. A hash made of decimal digits only would come back unchanged, and the refusal case built
// on it needs at least one letter.
std::string withUpperDigit(std::string hash) {
    for (char& c : hash) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    }
    return hash;
}

// Swapping one digit keeps the length and the lower-case form, so the text passes the format check
// and fails at the comparison. The digit is the first one, so the 16-character prefixes in the log
// differ too.
std::string otherHash() {
    std::string hash = ownHash();
    hash[0] = hash[0] == '0' ? '1' : '0';
    return hash;
}

// One separator at the end closes the last field without opening another: "a;" gives one field and
// "a;b;;" gives three. That is why a handshake text with a separator after its hash still counts
// four fields.
TEST(HandshakeFieldsTest, SplitsTheWayLineReadingAtSeparatorsDoes) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {";", {""}},
        {"a", {"a"}},
        {"a;", {"a"}},
        {"a;;b", {"a", "", "b"}},
        {"a;b;;", {"a", "b", ""}},
        {";a", {"", "a"}},
    };
    for (const auto& [text, fields] : cases) EXPECT_EQ(splitHandshakeFields(text), fields) << '"' << text << '"';
}

using HandshakeCheckTest = orvane::test::NetNodeTest;

struct CheckCase {
    std::string name;
    std::string text;
    bool accepted;
    int32_t notedHeight;  // -1: none noted
};

// Each refusal kind with its lines, and the height an accepted text leaves.
TEST_F(HandshakeCheckTest, AcceptsOnlyWellFormedTextsWithTheOwnConsensusHash) {
    const std::string hash = ownHash();
    const std::string address(40, 'a');
    // Each refused text departs in a single field from the accepted form "1;;5;hash", so a wrong
    // result points to one rule. The height limits are taken from both sides: 2147483647 fits an
    // int32_t, 2147483648 is one past it.
    const std::vector<CheckCase> cases = {
        {"empty chain, empty address", "1;;-1;" + hash, true, -1},
        {"an address and a height", "1;" + address + ";5;" + hash, true, 5},
        {"a separator after the hash", "1;;5;" + hash + ";", true, 5},
        {"a plus sign", "1;;+5;" + hash, true, 5},
        {"leading white space", "1;; \t12;" + hash, true, 12},
        {"the largest height", "1;;2147483647;" + hash, true, 2147483647},
        {"an upper-case digit in the hash", "1;;5;" + withUpperDigit(hash), false, -1},
        {"version 2", "2;;5;" + hash, false, -1},
        {"a 39-character address", "1;" + address.substr(1) + ";5;" + hash, false, -1},
        {"an upper-case address", "1;" + std::string(40, 'A') + ";5;" + hash, false, -1},
        {"height -2", "1;;-2;" + hash, false, -1},
        {"height 2^31", "1;;2147483648;" + hash, false, -1},
        {"a height past 64 bits", "1;;99999999999999999999;" + hash, false, -1},
        {"a height below 64 bits", "1;;-99999999999999999999;" + hash, false, -1},
        {"an empty height", "1;;;" + hash, false, -1},
        {"a sign alone", "1;;-;" + hash, false, -1},
        {"trailing white space", "1;;5 ;" + hash, false, -1},
        {"a hexadecimal height", "1;;0x5;" + hash, false, -1},
        {"a short hash", "1;;5;" + hash.substr(1), false, -1},
    };
    // The cases share one key, so the height is removed before each. Otherwise the 2147483647 of
    // the last accepted text could still be found by the refused case after it, which expects -1.
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        (void)stderrOf([&] { net->removePeerHeight(kKey); });
        bool accepted = false;
        // The third argument picks the message named in a refusal, false for HELLO and true for
        // HELLO_ACK; the fourth asks for the height to be noted.
        const std::string log = stderrOf([&] { accepted = net->processHandshake(c.text, kKey, false, true); });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(net->getPeerHeight(kKey), c.notedHeight);
        if (c.accepted) {
            EXPECT_NE(log.find("[CONSENSUS OK] Peer " + kKey + " has matching consensus hash\n"), std::string::npos)
                << log;
        } else {
            // Compared as a whole, so a refused text yields this one line and nothing else,
            // whichever field was wrong.
            EXPECT_EQ(log, "[CONSENSUS REJECT] Peer " + kKey + " sent malformed HELLO metadata.\n");
        }
    }
}

TEST_F(HandshakeCheckTest, AFieldCountOtherThanFourLacksTheConsensusHash) {
    const std::string hash = ownHash();
    // These split into none, three, five and five fields. The third has text after the final
    // separator, which makes a fifth field where a bare separator would not.
    for (const std::string& text : {std::string(), "1;;5"s, "1;;5;" + hash + ";x", "1;x;;5;" + hash}) {
        SCOPED_TRACE(text);
        // Starts as the opposite of the expected result, so the check cannot pass on a value the
        // call did not set.
        bool accepted = true;
        const std::string log = stderrOf([&] { accepted = net->processHandshake(text, kKey, true, true); });
        EXPECT_FALSE(accepted);
        EXPECT_EQ(log, "[CONSENSUS REJECT] Peer " + kKey + " sent HELLO_ACK without consensus hash!\n"
                       "  Incompatible client version (too old or modified)\n"
                       "  SECURITY: Refusing connection - consensus hash is MANDATORY\n");
    }
}

TEST_F(HandshakeCheckTest, AnotherConsensusIsToldWithBothHashPrefixesAndNeitherBansNorStrikes) {
    const std::string theirs = otherHash();
    bool accepted = true;
    const std::string log =
        stderrOf([&] { accepted = net->processHandshake("1;;5;" + theirs, kKey, false, true); });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(log, "[CONSENSUS REJECT] Peer " + kKey + " has different consensus!\n"
                   "  Peer hash:  " + theirs.substr(0, 16) + "...\n"
                   "  Local hash: " + ownHash().substr(0, 16) + "...\n"
                   "  Disconnecting incompatible peer (not banning the IP)\n");
    // The text carried a well-formed height of 5, yet a peer of another consensus leaves none
    // behind.
    EXPECT_EQ(net->getPeerHeight(kKey), -1);
    std::lock_guard lock(chain->banMutex);
    EXPECT_TRUE(chain->banList.empty());
}

TEST_F(HandshakeCheckTest, WithoutNoteHeightAnAcceptedHeightIsNotRecorded) {
    (void)stderrOf([&] { EXPECT_TRUE(net->processHandshake(goodHandshakeText(9), kKey, true, false)); });
    // -1 is also the answer for a key without a height. The one-shot request below relies on the
    // same behaviour.
    EXPECT_EQ(net->getPeerHeight(kKey), -1);
}

TEST_F(HandshakeCheckTest, TheOwnTextOfAFreshNodeHasNoAddressAndHeightMinusOne) {
    // The expected text holds only for an empty chain, which is what gives height -1.
    ASSERT_EQ(chain->getChainSize(), 0);
    EXPECT_EQ(net->myHandshakePayload(), "1;;-1;" + ownHash());
    (void)stderrOf([&] { EXPECT_TRUE(net->processHandshake(net->myHandshakePayload(), kKey, false, true)); });
}

// The peer list goes to one socket; the far end reads it.
class PeerListTest : public orvane::test::NetNodeTest {
protected:
    // Returns nothing if no frame arrives within 200 ms, which is how the test without verified
    // peers sees that nothing was sent.
    std::optional<orvane::test::ReceivedFrame> sendAndRead() {
        (void)stderrOf([&] { net->sendPeerList(pair.near.fd()); });
        return RawPeer(pair.far.fd()).readFrame(200ms);
    }

    void addPeer(const std::string& key, bool verified) {
        // The descriptors are mere numbers from 1000 up, distinct because the map grows with each
        // registration; the list itself goes out through the pair. A failed assertion here leaves
        // this helper, not the test that called it.
        ASSERT_TRUE(registerTestConnection(*net, key, 1000 + static_cast<int>(net->peerSockets.size())));
        if (verified) markTestVerified(*net, key);
    }

    // Not registered with the node, so the receiving connection adds no entry of its own to the
    // list.
    orvane::test::LoopbackPair pair = makeLoopbackPair();
};

TEST_F(PeerListTest, ListsTheBareIpsOfVerifiedConnectionsInKeyOrder) {
    addPeer("192.0.2.2:9999", true);
    addPeer("192.0.2.1:5000", true);
    addPeer("192.0.2.1:6000", true);  // a second connection of one IP: listed twice
    addPeer("[2001:db8::1]:9999", true);
    addPeer("192.0.2.3:9999", false);  // not verified: left out
    const auto frame = sendAndRead();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, toByte(MessageType::PEER_LIST));
    // Ports and brackets are gone, but the order is still that of the full keys: the IPv6 key
    // starts with a bracket, which sorts after the digits.
    EXPECT_EQ(frame->payload, "192.0.2.1|192.0.2.1|192.0.2.2|2001:db8::1");
}

TEST_F(PeerListTest, TwentyFiveVerifiedPeersGiveTwenty) {
    std::vector<std::string> expected;
    // Two-digit endings from 10 to 34 make the text order of the keys equal the numeric order;
    // from 1 on, "10" would come before "2". The first twenty are therefore 10 to 29.
    for (int i = 10; i < 35; ++i) {
        const std::string ip = "198.51.100." + std::to_string(i);
        addPeer(ip + ":9999", true);
        if (expected.size() < 20) expected.push_back(ip);
    }
    std::string joined;
    for (const std::string& ip : expected) joined += (joined.empty() ? "" : "|") + ip;
    const auto frame = sendAndRead();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, joined);
}

TEST_F(PeerListTest, NoVerifiedPeerSendsNothing) {
    addPeer("192.0.2.3:9999", false);
    EXPECT_FALSE(sendAndRead().has_value());
}

// A raw peer that listens on a loopback port and answers one HELLO as told.
class OneShotSocketTest : public orvane::test::NetNodeTest {
protected:
    OneShotSocketTest() {
        listener = OwnedSocket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port is still 0 here, so the kernel picks a free one, and getsockname below reads
        // which.
        EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener.fd(), 4), 0);
        EXPECT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        listenPort = ntohs(address.sin_port);
        // A node whose own port is the raw peer's: one-shot sockets dial it.
        (void)stderrOf([&] {
            // Destroyed first because make_unique would otherwise build the new node while the old
            // one still holds the same chain.
            net.reset();
            net = std::make_unique<OrvaneNode>(listenPort, *chain, OrvaneNode::QUERY_ONLY);
        });
    }

    // Accepts one connection, reads its first frame into `hello` and lets `answer` reply.
    template <typename Answer>
    std::thread serveOne(Answer answer) {
        // The thread writes to the fixture and may hold references of the caller through its
        // answer, so each test joins it before reading `hello` or leaving the scope.
        return std::thread([this, answer] {
            OwnedSocket accepted(::accept(listener.fd(), nullptr, nullptr));
            if (accepted.fd() < 0) return;
            const RawPeer peer(accepted.fd());
            hello = peer.readFrame(5s);
            answer(peer);
        });
    }

    OwnedSocket listener;
    int listenPort = 0;
    std::optional<orvane::test::ReceivedFrame> hello;
};

TEST_F(OneShotSocketTest, SendsTheOwnHelloAndReturnsTheSocketAfterAGoodAckWithoutNotingTheHeight) {
    // Waiting for the close keeps the peer's end open until the node has finished with the socket.
    // The list sent behind the ack must not disturb the handshake.
    std::thread peer = serveOne([](const RawPeer& raw) {
        raw.sendFrame(toByte(MessageType::HELLO_ACK), goodHandshakeText(42));
        raw.sendFrame(toByte(MessageType::PEER_LIST), "127.0.0.1");
        (void)raw.sawClose(5s);
    });
    int socket = -1;
    // The key carries another port: the node's own port is dialled all the same.
    const std::string key = "127.0.0.1:1";
    (void)stderrOf([&] { socket = net->connectVerifiedRequestSocket(key, 5); });
    EXPECT_GE(socket, 0);
    EXPECT_TRUE(net->requestSockets.contains(socket)) << "stop could not shut it down";
    // Has to come before the join: the peer thread waits up to 5 s for this close.
    net->closeRequestSocket(socket);
    EXPECT_TRUE(net->requestSockets.empty());
    peer.join();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->magic, 0x4F525641u);
    EXPECT_EQ(hello->type, toByte(MessageType::HELLO));
    EXPECT_EQ(hello->payload, net->myHandshakePayload());
    EXPECT_EQ(net->getPeerHeight(key), -1);
    EXPECT_EQ(orvane::net::inboundPayloadReserved(), 0u);
}

TEST_F(OneShotSocketTest, AnythingButAnAcceptedHelloAckFails) {
    struct Case {
        std::string name;
        uint8_t type;
        std::string text;
        bool close;  // close instead of answering
        int reason;  // errno afterwards, for the callers' failure lines
    };
    // The first four get a frame that is refused and report EPROTO; a connection that ends without
    // any frame reports ECONNRESET.
    const std::vector<Case> cases = {
        {"a HELLO in place of HELLO_ACK", toByte(MessageType::HELLO), goodHandshakeText(3), false, EPROTO},
        {"another consensus", toByte(MessageType::HELLO_ACK), "1;;3;" + otherHash(), false, EPROTO},
        {"a malformed text", toByte(MessageType::HELLO_ACK), "1;;x;" + ownHash(), false, EPROTO},
        {"a type the gate refuses", toByte(MessageType::PING), "", false, EPROTO},
        {"a close without answer", 0, "", true, ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread peer = serveOne([&c](const RawPeer& raw) {
            // When nothing is sent, the thread's function returns at once and its accepted socket
            // closes with it.
            if (!c.close) raw.sendFrame(c.type, c.text);
        });
        int socket = 0;
        int reason = 0;
        const std::string log = stderrOf([&] {
            errno = ENOENT;  // whatever an earlier call left must not be reported
            socket = net->connectVerifiedRequestSocket("127.0.0.1:9999", 5);
            // Copied right after the call, before the end of the capture or the join can overwrite
            // errno.
            reason = errno;
        });
        peer.join();
        EXPECT_EQ(socket, -1);
        EXPECT_EQ(reason, c.reason) << std::strerror(reason);
        EXPECT_NE(log.find("[CONSENSUS REJECT] One-shot request handshake failed for 127.0.0.1:9999.\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(orvane::net::inboundPayloadReserved(), 0u);
    }
}

TEST_F(OneShotSocketTest, APeerThatDoesNotListenOnTheNodesPortFailsAtTheConnect) {
    listener.reset();  // nothing listens on the node's port any more
    int socket = 0;
    const std::string log = stderrOf([&] { socket = net->connectVerifiedRequestSocket("127.0.0.1:" + std::to_string(listenPort), 5); });
    EXPECT_EQ(socket, -1);
    EXPECT_EQ(log, "") << "a failed connect is the caller's to report";
    EXPECT_EQ(net->connectVerifiedRequestSocket("", 5), -1);
    EXPECT_EQ(net->connectVerifiedRequestSocket("not-an-ip:9999", 5), -1);
}

// A listener whose accept queue is full drops new connection requests, so
// the dial waits out the socket's time-out: that is said as a time-out, not
// as the "operation in progress" that the timed-out connect leaves in errno.
TEST_F(OneShotSocketTest, ADialThatTimesOutSaysSo) {
    listener.reset();
    listener = OwnedSocket(::socket(AF_INET, SOCK_STREAM, 0));
    // The node dials the port it was built with, so the new listener must take that same port
    // again.
    const int reuse = 1;
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listenPort));
    ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // With a backlog of 0 the single connection made below fills the queue. It is not accepted and
    // stays open until the test ends, so the node's dial finds no room.
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    OwnedSocket queued(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(queued.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    int socket = 0;
    int reason = 0;
    const std::string log = stderrOf([&] {
        // The second argument is the time-out in seconds, kept at 1 because the dial waits it out
        // in full.
        socket = net->connectVerifiedRequestSocket("127.0.0.1:9999", 1);
        reason = errno;
    });
    EXPECT_EQ(socket, -1);
    EXPECT_EQ(log, "") << "the dial itself failed, before any handshake";
    EXPECT_EQ(reason, ETIMEDOUT) << std::strerror(reason);
}

// The request helpers name the reason the handshake gave, not an errno an
// earlier call left behind.
TEST_F(OneShotSocketTest, ARequestWhoseHandshakeIsRefusedLogsWhy) {
    std::thread peer = serveOne([](const RawPeer& raw) { raw.sendFrame(toByte(MessageType::HELLO_ACK), "1;;3;" + otherHash()); });
    const std::string log = stderrOf([&] {
        errno = ENOENT;
        // The refusal reaches the caller as a height of -1, with the reason only in the log.
        // ENOENT is planted beforehand, so finding the text of EPROTO shows that the handshake set
        // it.
        EXPECT_EQ(net->requestPeerLatestBlockInfo("127.0.0.1:9999").first, -1);
    });
    peer.join();
    EXPECT_NE(log.find("[ERROR requestPeerLatestBlockInfo] Failed to create socket for 127.0.0.1:9999: "s +
                       std::strerror(EPROTO) + "\n"),
              std::string::npos)
        << log;
}

}  // namespace
