// Whether an accepted block is announced while a peer claims a height far
// above it. A claim alone (HELLO, a tip report) must not silence the node:
// only the blocks of a batch that a peer delivers are held back, as far as
// that peer's own claim says the node is still catching up.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/ChainDataWire.h"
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

    LoopbackPair observer = makeLoopbackPair();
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
    std::string container = std::string(4, '\0');
    container[3] = 8;
    std::vector<std::string> expected;
    for (int height = 3; height <= 10; ++height) {
        const std::string raw = chain.blocks()[static_cast<size_t>(height)].toRawData();
        for (int shift = 24; shift >= 0; shift -= 8) container.push_back(static_cast<char>(raw.size() >> shift));
        container += raw;
        if (height >= 5) expected.push_back(chain.blocks()[static_cast<size_t>(height)].hash);
    }
    (void)linesOf([&] { net->handleBlocksDataLz4(fd(), sender, *wire::wrapContainer(container)); });
    EXPECT_EQ(node->getChainSize(), 11);
    EXPECT_EQ(announced(), expected);
}

}  // namespace
