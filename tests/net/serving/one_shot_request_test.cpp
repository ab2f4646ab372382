// One-shot requests against a scripted acceptor on loopback: the frames a
// real node sends unasked before its answer, answers that never come, every
// refusal of a block answer with its line, the tip request, the ancestor
// search over the socket, and no connection at all to a banned IP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/ChainStore.h"
#include "chain/Node.h"
#include "common/ByteIO.h"
#include "net/wire/ChainDataWire.h"
#include "net/wire/HandshakeText.h"
#include "net/io/InboundBudget.h"
#include "net/wire/MessageType.h"
#include "net/OrvaneNode.h"
#include "net/wire/WireBytes.h"
#include "support/StderrCapture.h"
#include "support/loopback.h"
#include "support/net_node_fixture.h"
#include "support/raw_peer.h"
#include "support/scripted_acceptor.h"
#include "support/serving_fixture.h"
#include "support/test_data.h"
#include "support/virtual_net_clock.h"
#include "testkit/StoredChain.h"
#include <filesystem>

namespace {

using orvane::test::LoopbackPair;
using orvane::test::OwnedSocket;
using orvane::test::RawPeer;
using orvane::test::ScriptedAcceptor;
using orvane::test::stderrOf;
using std::chrono::milliseconds;
namespace wire = orvane::net;

constexpr milliseconds kWithin{3000};

uint8_t byteOf(MessageType type) { return toByte(type); }

std::string u32(uint32_t value) {
    orvane::ByteWriter out;
    out.writeBE<uint32_t>(value);
    return wire::wirePayload(out);
}

// BLOCK_BY_INDEX_RESPONSE_LZ4 around a container given as bytes, its size word
// as given (the true size unless a case lies about it).
std::string wrapAs(const std::string& container, uint32_t sizeWord) {
    return wire::prefixRawSize(sizeWord, *wire::compressLz4(container));
}
std::string wrap(const std::string& container) { return wrapAs(container, static_cast<uint32_t>(container.size())); }
std::string containerOf(const std::vector<std::string>& blocks) {
    std::string bytes = u32(static_cast<uint32_t>(blocks.size()));
    for (const std::string& block : blocks) bytes += u32(static_cast<uint32_t>(block.size())) + block;
    return bytes;
}

// Reads the HELLO and answers it as an accepting node does: HELLO_ACK, then
// the frames a verified connection gets unasked, an INV among them.
void acceptHandshakeAndAnnounce(const RawPeer& peer) {
    const auto hello = peer.readFrame(kWithin);
    ASSERT_TRUE(hello.has_value());
    ASSERT_EQ(hello->type, byteOf(MessageType::HELLO));
    peer.sendFrame(byteOf(MessageType::HELLO_ACK),
                   orvane::net::buildHandshakeText("", 7, Block::calculateConsensusHash()));
    peer.sendFrame(byteOf(MessageType::PEER_LIST), "10.0.0.1|10.0.0.2");
    peer.sendFrame(byteOf(MessageType::PING), "");
    peer.sendFrame(byteOf(MessageType::INV), wire::encodeInventory(std::string(64, 'a')));
}

// A chain state on the stored genesis block and 7 mined blocks, and a
// network node whose listening port is the acceptor's, so that one-shot
// sockets dial it.
class OneShotNode {
public:
    explicit OneShotNode(int port) {
        const std::string path = (home.path() / "orvane").string();
        std::filesystem::create_directories(path);
        std::string error;
        {
            std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
            EXPECT_TRUE(store) << error;
            if (store) orvane::testkit::writeActiveChain(*store, orvane::test::sharedChain(7).blocks());
        }
        const orvane::test::StderrCapture quiet;
        chain = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
        net = std::make_unique<OrvaneNode>(port, *chain, OrvaneNode::FULL_NODE);
    }
    ~OneShotNode() {
        const orvane::test::StderrCapture quiet;
        net.reset();
        chain.reset();
    }
    [[nodiscard]] std::string genesisBytes() const { return chain->getBlockByIndex(0).toRawData(); }

    orvane::test::TemporaryHome home;
    std::unique_ptr<Node> chain;
    std::unique_ptr<OrvaneNode> net;
};

const std::string kKey = "127.0.0.1:40123";

TEST(OneShotRequest, BlockByIndexPassesOverUnaskedFramesBeforeItsAnswer) {
    std::promise<std::string> genesisBytes;
    std::promise<std::string> requestFrameSeen;
    ScriptedAcceptor acceptor([&, genesis = genesisBytes.get_future().share()](const RawPeer& peer) {
        acceptHandshakeAndAnnounce(peer);
        requestFrameSeen.set_value(peer.read(13, kWithin).value_or(""));
        peer.sendFrame(byteOf(MessageType::TRANSACTION), "not asked for");
        peer.sendFrame(byteOf(MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4), wrap(containerOf({genesis.get()})));
        (void)peer.sawClose(kWithin);
    });
    OneShotNode node(acceptor.port());
    const std::string genesis = node.genesisBytes();
    genesisBytes.set_value(genesis);

    std::string raw;
    const std::string log = stderrOf([&] { raw = node.net->requestBlockByIndex(kKey, 0); });
    EXPECT_EQ(raw, genesis);
    EXPECT_EQ(requestFrameSeen.get_future().get(), std::string("ORVA\x0d\x00\x00\x00\x04\x00\x00\x00\x00", 13));
    EXPECT_NE(log.find("[DEBUG Network] Successfully retrieved raw block data for index 0 from " + kKey + "."),
              std::string::npos)
        << log;
    EXPECT_EQ(wire::inboundPayloadReserved(), 0u);
    // The node forgets the socket it closes: a stop must never shut down
    // a number the kernel has since handed to another socket.
    std::lock_guard lock(node.net->requestSocketsMutex);
    EXPECT_TRUE(node.net->requestSockets.empty());
}

TEST(OneShotRequest, LatestBlockInfoPassesOverUnaskedFramesBeforeItsAnswer) {
    const std::string hash(64, 'c');
    std::promise<std::string> requestFrameSeen;
    ScriptedAcceptor acceptor([&](const RawPeer& peer) {
        acceptHandshakeAndAnnounce(peer);
        requestFrameSeen.set_value(peer.read(9, kWithin).value_or(""));
        peer.sendFrame(byteOf(MessageType::GET_LATEST_BLOCK_INFO), "");
        peer.sendFrame(byteOf(MessageType::LATEST_BLOCK_INFO_RESPONSE), wire::serializeLatestBlockInfo(42, hash));
        (void)peer.sawClose(kWithin);
    });
    OneShotNode node(acceptor.port());
    std::pair<int32_t, std::string> tip;
    const std::string log = stderrOf([&] { tip = node.net->requestPeerLatestBlockInfo(kKey); });
    EXPECT_EQ(tip, std::make_pair(int32_t{42}, hash));
    EXPECT_EQ(requestFrameSeen.get_future().get(), std::string("ORVA\x08\x00\x00\x00\x00", 9));
    EXPECT_NE(log.find("Peer " + kKey + " latest block: Index 42, Hash cccccccc..."), std::string::npos) << log;
}

TEST(OneShotRequest, MalformedLatestBlockInfoFails) {
    ScriptedAcceptor acceptor([&](const RawPeer& peer) {
        acceptHandshakeAndAnnounce(peer);
        (void)peer.read(9, kWithin);
        peer.sendFrame(byteOf(MessageType::LATEST_BLOCK_INFO_RESPONSE), "\x00\x00");
        (void)peer.sawClose(kWithin);
    });
    OneShotNode node(acceptor.port());
    std::pair<int32_t, std::string> tip;
    const std::string log = stderrOf([&] { tip = node.net->requestPeerLatestBlockInfo(kKey); });
    EXPECT_EQ(tip, std::make_pair(int32_t{-1}, std::string()));
    EXPECT_NE(log.find("[ERROR requestPeerLatestBlockInfo] Malformed latest-block response."), std::string::npos);
}

TEST(OneShotRequest, BannedIpIsNeverDialled) {
    ScriptedAcceptor acceptor([](const RawPeer& peer) { acceptHandshakeAndAnnounce(peer); });
    OneShotNode node(acceptor.port());
    (void)stderrOf([&] { node.chain->banIp("127.0.0.1", BanSeverity::MEDIUM, "test"); });

    std::string log = stderrOf([&] { EXPECT_TRUE(node.net->requestBlockByIndex(kKey, 0).empty()); });
    EXPECT_NE(log.find("[WARN Network] Not requesting block from banned IP: " + kKey), std::string::npos);
    log = stderrOf([&] { EXPECT_EQ(node.net->requestPeerLatestBlockInfo(kKey).first, -1); });
    EXPECT_NE(log.find("[WARN Network] Not requesting info from banned IP: " + kKey), std::string::npos);
    EXPECT_EQ(node.net->findCommonAncestorWithPeer(kKey, 5, 5), -1);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(acceptor.accepted(), 0);
}

TEST(OneShotRequest, UnreachablePeerFailsWithTheSystemError) {
    int port = 0;
    {
        ScriptedAcceptor closed([](const RawPeer&) {});
        port = closed.port();
    }
    OneShotNode node(port);
    const std::string log = stderrOf([&] { EXPECT_TRUE(node.net->requestBlockByIndex(kKey, 3).empty()); });
    EXPECT_NE(log.find("[ERROR requestBlockByIndex] Failed to create socket for " + kKey + ": "), std::string::npos)
        << log;
}

// ---- The block answer on an open socket -------------------------------------------------

class BlockAnswerTest : public orvane::test::NetNodeTest {};

// Sends `answer` frames on the far side, then reads the block at height 5 on the near side.
std::string requestWith(OrvaneNode& net, const LoopbackPair& pair, const std::vector<std::string>& answer,
                        std::string& log) {
    for (const std::string& frame : answer) RawPeer(pair.far.fd()).send(frame);
    std::string raw;
    log = stderrOf([&] { raw = net.requestBlockByIndexOnSocket(pair.near.fd(), kKey, 5); });
    return raw;
}

TEST_F(BlockAnswerTest, EachRefusalWritesItsLineAndGivesTheBudgetBack) {
    const std::string block(40, 'b');
    const uint8_t answerType = byteOf(MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4);
    const auto answer = [&](const std::string& payload) { return orvane::test::frameBytes(answerType, payload); };
    const std::string pastSize = u32(1) + u32(41) + block;  // L one byte longer than what follows

    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::string line;  // empty: the block comes back
    };
    const std::vector<Case> cases = {
        {"one block", {answer(wrap(containerOf({block})))}, ""},
        {"bytes after the block are ignored", {answer(wrap(containerOf({block}) + "tail"))}, ""},
        {"two blocks", {answer(wrap(containerOf({block, block})))},
         "[ERROR requestBlockByIndex] Expected 1 block in payload, but received 2."},
        {"no block", {answer(wrap(u32(0) + u32(0)))},
         "[ERROR requestBlockByIndex] Expected 1 block in payload, but received 0."},
        {"size 7", {answer(wrapAs(std::string(7, '\0'), 7))}, "[SECURITY requestBlockByIndex] Invalid decompressed size."},
        {"size past 16 MiB + 8", {answer(wrapAs(containerOf({block}), 16777225))},
         "[SECURITY requestBlockByIndex] Invalid decompressed size."},
        {"size word only", {answer(u32(48))}, "[LZ4] Decompression failed for single block data from " + kKey + "."},
        {"payload of 3 bytes", {answer("abc")}, "[ERROR requestBlockByIndex] Received block response payload too small."},
        {"size not what the data gives", {answer(wrapAs(containerOf({block}), 49))},
         "[LZ4] Decompression failed for single block data from " + kKey + "."},
        {"not LZ4", {answer(u32(48) + std::string(20, '\xff'))},
         "[LZ4] Decompression failed for single block data from " + kKey + "."},
        {"L past size", {answer(wrap(pastSize))}, "[SECURITY requestBlockByIndex] Invalid raw block size."},
        {"L of 0", {answer(wrap(u32(1) + u32(0) + block))}, "[SECURITY requestBlockByIndex] Invalid raw block size."},
        {"a type the protocol lacks", {orvane::test::frameBytes(99, "")},
         "[ERROR requestBlockByIndex] Failed to receive response from " + kKey + " for block 5. Result: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoopbackPair pair = orvane::test::makeLoopbackPair();
        orvane::test::setReceiveTimeout(pair.near.fd(), milliseconds(1000));
        std::string log;
        const std::string raw = requestWith(*net, pair, c.frames, log);
        if (c.line.empty()) {
            EXPECT_EQ(raw, block) << log;
        } else {
            EXPECT_TRUE(raw.empty());
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        EXPECT_EQ(wire::inboundPayloadReserved(), 0u);
    }
}

TEST_F(BlockAnswerTest, RequestFrameCarriesTheHeightBigEndian) {
    const LoopbackPair pair = orvane::test::makeLoopbackPair();
    orvane::test::setReceiveTimeout(pair.near.fd(), milliseconds(100));
    (void)stderrOf([&] { (void)net->requestBlockByIndexOnSocket(pair.near.fd(), kKey, 0x01020304); });
    EXPECT_EQ(RawPeer(pair.far.fd()).read(13, kWithin),
              std::string("ORVA\x0d\x00\x00\x00\x04\x01\x02\x03\x04", 13));
}

TEST_F(BlockAnswerTest, OnlyUnaskedFramesUntilThreeSocketTimeOutsFail) {
    const LoopbackPair pair = orvane::test::makeLoopbackPair();
    orvane::test::setReceiveTimeout(pair.near.fd(), milliseconds(150));
    std::atomic<bool> done{false};
    // The peer keeps talking, so no single read ever times out: only the
    // request's own deadline ends the wait.
    std::thread chatter([&] {
        const RawPeer far(pair.far.fd());
        while (!done) {
            far.sendFrame(byteOf(MessageType::PING), "");
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const auto began = std::chrono::steady_clock::now();
    std::string log;
    std::string raw;
    log = stderrOf([&] { raw = net->requestBlockByIndexOnSocket(pair.near.fd(), kKey, 5); });
    const auto waited = std::chrono::steady_clock::now() - began;
    done = true;
    chatter.join();
    EXPECT_TRUE(raw.empty());
    EXPECT_NE(log.find("[ERROR requestBlockByIndex] Failed to receive response from " + kKey +
                       " for block 5. Result: -2"),
              std::string::npos)
        << log;
    EXPECT_GE(waited, milliseconds(440));
    EXPECT_LT(waited, milliseconds(2000));
    EXPECT_EQ(wire::inboundPayloadReserved(), 0u);
}

// ---- The ancestor search over the socket ----------------------------------------------------

// The peer's block at a height, made from the local chain.
using BranchAnswer = std::function<std::string(const std::vector<Block>& local, int32_t height)>;

// A branch that agrees with the local chain up to `shared` and has other blocks above.
BranchAnswer forkAbove(int32_t shared) {
    return [shared](const std::vector<Block>& local, int32_t height) {
        Block block = local.at(static_cast<size_t>(height));
        if (height > shared) block.hash = std::string(64, 'e');
        return block.toRawData();
    };
}

// The heights a scripted peer was asked for, read by the test while the
// acceptor's thread records them.
class ProbeLog {
public:
    void record(int32_t height) {
        std::lock_guard lock(mutex_);
        asked_.push_back(height);
    }
    [[nodiscard]] std::vector<int32_t> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int32_t> asked_;
};

// Answers every ancestor probe with answerFor(height), after beforeAnswer()
// has run; other frames are passed over.
void answerProbes(const RawPeer& peer, ProbeLog& probes, const std::function<std::string(int32_t)>& answerFor,
                  const std::function<void()>& beforeAnswer) {
    acceptHandshakeAndAnnounce(peer);
    while (const auto request = peer.readFrame(kWithin)) {
        if (request->type != byteOf(MessageType::GET_BLOCK_BY_INDEX)) continue;
        const int32_t height = *wire::parseBlockIndexRequest(request->payload);
        probes.record(height);
        beforeAnswer();
        peer.sendFrame(byteOf(MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4), wrap(containerOf({answerFor(height)})));
    }
}

TEST(OneShotAncestor, ProbesOverOneSocketAndJudgesEachAnswer) {
    struct Case {
        const char* name;
        BranchAnswer answerFor;
        int32_t localTip, peerHeight, expected;
        std::vector<int32_t> probes;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"fork above 4", forkAbove(4), 7, 9, 4, {7, 6, 5, 3, 4}, ""},
        {"the lower height starts", forkAbove(9), 7, 5, 5, {5}, ""},
        {"another block 0", forkAbove(-1), 7, 0, -1, {0, 0},
         "[FORK SYNC] Peer " + kKey + " does not share the locally sealed block 0."},
        {"a block of the wrong height",
         [](const std::vector<Block>& local, int32_t height) {
             return local.at(static_cast<size_t>(height) + 1).toRawData();
         },
         7, 5, -1, {5}, ""},
        {"bytes that are no block", [](const std::vector<Block>&, int32_t) { return std::string("junk"); }, 7, 5, -1,
         {5}, "[FORK SYNC] Invalid ancestor probe at block #5 from " + kKey + ": "},
    };
    const std::vector<Block>& local = orvane::test::sharedChain(7).blocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeLog probes;
        ScriptedAcceptor acceptor([&](const RawPeer& peer) {
            answerProbes(
                peer, probes, [&](int32_t height) { return c.answerFor(local, height); },
                [&peer] { peer.sendFrame(byteOf(MessageType::PING), ""); });
        });
        OneShotNode node(acceptor.port());
        int32_t found = -2;
        const std::string log =
            stderrOf([&] { found = node.net->findCommonAncestorWithPeer(kKey, c.localTip, c.peerHeight); });
        EXPECT_EQ(found, c.expected) << log;
        EXPECT_EQ(probes.asked(), c.probes);
        if (!c.line.empty()) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        EXPECT_EQ(acceptor.accepted(), 1);
    }
}

// Waits until the node has taken from its socket every byte this peer has
// sent it. The node's end lives in this process: it is the socket whose own
// address is the peer's remote one.
void waitUntilTheNodeTookAll(const RawPeer& peer) {
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    ASSERT_EQ(::getpeername(peer.fd(), reinterpret_cast<sockaddr*>(&remote), &remoteLength), 0);
    int nodeEnd = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            localLength == remoteLength && std::memcmp(&local, &remote, remoteLength) == 0) {
            nodeEnd = fd;
            break;
        }
    }
    ASSERT_NE(nodeEnd, -1) << "the node's end of the connection is not in this process";
    const auto deadline = std::chrono::steady_clock::now() + kWithin;
    int unread = 0;
    while (::ioctl(nodeEnd, FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// A peer that answers every probe 25 s late (on the network clock): the
// fifth probe starts at 100 s and runs into the search's two minutes. The
// peer moves the clock only once the node has taken the frames it sent
// before: moved while the node is between the head and the payload of one
// of them, the clock would run out that payload's time instead.
TEST(OneShotAncestor, TricklingPeerRunsTheSearchOutOfTime) {
    orvane::test::VirtualNetClock clock;
    const std::vector<Block>& local = orvane::test::sharedChain(7).blocks();
    ProbeLog probes;
    ScriptedAcceptor acceptor([&](const RawPeer& peer) {
        answerProbes(
            peer, probes, [&](int32_t height) { return forkAbove(0)(local, height); },
            [&clock, &peer] {
                waitUntilTheNodeTookAll(peer);
                clock.advance(std::chrono::seconds(25));
            });
    });
    OneShotNode node(acceptor.port());
    int32_t found = -2;
    const std::string log = stderrOf([&] { found = node.net->findCommonAncestorWithPeer(kKey, 7, 7); });
    EXPECT_EQ(found, -1) << log;
    EXPECT_NE(log.find("[FORK SYNC] Ancestor search with " + kKey + " ran out of time."), std::string::npos) << log;
    EXPECT_EQ(probes.asked(), (std::vector<int32_t>{7, 6, 5, 3, 0}));
}

TEST(OneShotAncestor, NegativeStartMakesNoConnection) {
    ScriptedAcceptor acceptor([](const RawPeer& peer) { acceptHandshakeAndAnnounce(peer); });
    OneShotNode node(acceptor.port());
    EXPECT_EQ(node.net->findCommonAncestorWithPeer(kKey, -1, 10), -1);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(acceptor.accepted(), 0);
}

}  // namespace
