// Whether the node announces blocks while a peer claims a height far above
// them. A claim alone (HELLO, a tip report) must not silence the node: only
// the blocks of a batch that a peer delivers are held back, as far as that
// peer's own claim says the node is still catching up; and the best-peer
// thread re-announces the tip unless the peer that delivered it claims more.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/sync/BestPeerLoop.h"
#include "net/wire/ChainDataWire.h"
#include "support/node_access.h"
#include "support/served_connection.h"
#include "support/serving_fixture.h"
#include "testkit/ChainBuilder.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::RawPeer;
using orvane::test::ServingTest;
namespace wire = orvane::net;

constexpr int32_t kClaimedByNoBlock = 2147483647;
const std::string kClaimer = "198.51.100.66:9999";
const std::string kObserverKey = "192.0.2.9:9999";

class ClaimedHeightTest : public ServingTest {
protected:
    void openWithObserver(int blocks) {
        open(blocks);
        ASSERT_TRUE(orvane::test::registerTestConnection(*net, kObserverKey, observer.near.fd()));
        orvane::test::markTestVerified(*net, kObserverKey);
        (void)linesOf([&] {
            ASSERT_TRUE(net->processHandshake(orvane::test::goodHandshakeText(kClaimedByNoBlock), kClaimer, false, true));
        });
        ASSERT_EQ(net->bestNetworkHeight.load(), kClaimedByNoBlock);
    }

    // The hashes the observer was told of in INV frames, in order.
    [[nodiscard]] std::vector<std::string> announced() const {
        std::vector<std::string> hashes;
        const RawPeer raw(observer.far.fd());
        while (const auto frame = raw.readFrame(hashes.empty() ? 500ms : 50ms)) {
            if (frame->type == toByte(MessageType::INV)) hashes.push_back(frame->payload.substr(1));
        }
        return hashes;
    }

    // The payload of a BLOCKS_DATA_LZ4 that carries `chain`'s blocks `first` to `last`.
    [[nodiscard]] static std::string batchOf(const orvane::testkit::ChainBuilder& chain, int first, int last) {
        wire::BlockContainerBuilder container;
        for (int height = first; height <= last; ++height) {
            EXPECT_TRUE(container.append(chain.blocks()[static_cast<size_t>(height)].toRawData()));
        }
        return *wire::wrapContainer(container.finish());
    }

    // One best-peer cycle that makes the 30 s best-peer check, `at` after the first.
    void runBestPeerCheck(std::chrono::seconds at) {
        (void)linesOf([&] { net->runBestPeerCycle(loop, start + at); });
    }

    LoopbackPair observer = makeLoopbackPair();
    BestPeerLoopState loop{.relayedSessions = {}, .lastReprobe = std::chrono::steady_clock::now()};
    const NetTime start = loop.lastReprobe;
};

TEST_F(ClaimedHeightTest, AHeightNoBlockBacksDoesNotSilenceTheAnnouncementOfANewBlock) {
    openWithObserver(2);
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    const Block next = chain.addBlock();
    (void)linesOf([&] { EXPECT_TRUE(node->addBlock(next)); });
    EXPECT_EQ(announced(), std::vector<std::string>{next.hash});
}

// The batch's peer claims 10 while the node holds 2: blocks 3 and 4 lie
// more than 5 below that claim and are not announced; 5 to 10 are, whatever
// height another peer claims.
TEST_F(ClaimedHeightTest, ABatchIsHeldBackOnlyAsFarAsTheClaimOfThePeerThatSentIt) {
    openWithObserver(2);
    const std::string& sender = orvane::test::kServingPeerKey;
    ASSERT_TRUE(orvane::test::registerTestConnection(*net, sender, fd()));
    (void)linesOf([&] { net->notePeerHeight(sender, 10); });
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    chain.addBlocks(8);
    std::vector<std::string> expected;
    for (int height = 5; height <= 10; ++height) expected.push_back(chain.blocks()[static_cast<size_t>(height)].hash);
    (void)linesOf([&] { net->handleBlocksDataLz4(fd(), sender, batchOf(chain, 3, 10)); });
    EXPECT_EQ(node->getChainSize(), 11);
    EXPECT_EQ(announced(), expected);
}

TEST_F(ClaimedHeightTest, AHeightNoBlockBacksDoesNotSilenceTheReannouncementOfTheTip) {
    openWithObserver(2);
    runBestPeerCheck(std::chrono::seconds(0));
    EXPECT_EQ(announced(), std::vector<std::string>{blocks().back().hash});
}

// A node that is really behind stays quiet: the peer that delivered its tip
// claims more. Once that peer claims no more than it delivered, the tip is
// re-announced, whatever height a bare claim names.
TEST_F(ClaimedHeightTest, TheClaimOfThePeerThatDeliveredTheTipKeepsTheTipUnannounced) {
    openWithObserver(2);
    const std::string& sender = orvane::test::kServingPeerKey;
    ASSERT_TRUE(orvane::test::registerTestConnection(*net, sender, fd()));
    orvane::test::markTestVerified(*net, sender);
    (void)linesOf([&] { net->notePeerHeight(sender, 10); });
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    chain.addBlocks(4);
    (void)linesOf([&] { net->handleBlocksDataLz4(fd(), sender, batchOf(chain, 3, 6)); });
    ASSERT_EQ(node->getChainSize(), 7);
    (void)announced();  // the import's own announcements

    runBestPeerCheck(std::chrono::seconds(0));
    EXPECT_EQ(announced(), std::vector<std::string>{}) << "the sender claims 10 above its block 6";

    (void)linesOf([&] { net->notePeerHeight(sender, 6); });
    runBestPeerCheck(std::chrono::seconds(30));
    EXPECT_EQ(announced(), std::vector<std::string>{chain.blocks()[6].hash});
}

}  // namespace
