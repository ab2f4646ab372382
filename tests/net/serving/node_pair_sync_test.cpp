// Two real nodes in one process syncing over loopback: an empty node that
// dials a listening one takes its whole chain batch by batch; a node on a
// lighter branch finds where the other's branch leaves its own with one-shot
// probes and reorganises onto it; two nodes at one height on different
// branches, dialling each other, each fetch the other's branch, keep their
// own and then stop asking.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/StderrCapture.h"
#include "support/node_pair.h"
#include "testkit/ChainBuilder.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::NodePair;
using orvane::testkit::ChainBuilder;

constexpr auto kSettle = 20s;

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t linesStarting(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

std::string tipHash(Node& chain) {
    const std::lock_guard lock(chain.chainMutex);
    return chain.latestBlock.hash;
}

// Every block of `expected` is the one `chain` holds at its height, and nothing lies above.
void expectChainIs(Node& chain, const ChainBuilder& expected) {
    ASSERT_EQ(chain.getChainSize(), expected.height() + 1);
    for (const Block& block : expected.blocks()) {
        ASSERT_EQ(chain.getBlockByIndex(block.index).hash, block.hash) << "height " << block.index;
    }
    const std::lock_guard lock(chain.utxoMutex);
    EXPECT_EQ(chain.utxoSet, expected.utxoSet());
}

class NodePairSyncTest : public ::testing::Test {
protected:
    void startPair(const std::vector<Block>& first, const std::vector<Block>& second) {
        std::string whyNot;
        pair = NodePair::start(first, second, whyNot);
        ASSERT_TRUE(pair) << whyNot;
    }

    std::unique_ptr<NodePair> pair;
};

TEST_F(NodePairSyncTest, AnEmptyNodeThatDialsTakesTheListeningNodesChainBatchByBatch) {
    ChainBuilder chain;
    chain.addBlocks(200);
    startPair({}, chain.blocks());
    ASSERT_EQ(pair->chain(0).getChainSize(), 0);
    const orvane::test::StderrCapture log;
    ASSERT_TRUE(pair->dial(0, 1));
    const std::string from = pair->dialledKey(1);
    const std::string complete = "[SYNC COMPLETE] Local height 200 matches or exceeds network 200";
    // The import thread writes its last line and the peer's reputation just
    // after it installs the tip, so the wait covers them too.
    EXPECT_TRUE(NodePair::eventually(
        [&] {
            return tipHash(pair->chain(0)) == chain.tip().hash && pair->net(0).getPeerReputation(from) == 201 &&
                   hasLine(log.lines(), complete);
        },
        kSettle))
        << "height " << pair->chain(0).getChainSize() - 1;
    expectChainIs(pair->chain(0), chain);
    const auto lines = log.lines();
    // 64 blocks from genesis, then 112, then what is left.
    EXPECT_TRUE(hasLine(lines, "[SYNC] Requesting 64 blocks starting from 0 from " + from));
    EXPECT_TRUE(hasLine(lines, "[SYNC CONTINUOUS] Requesting 112 blocks from 64 via " + from));
    EXPECT_TRUE(hasLine(lines, "[SYNC CONTINUOUS] Requesting 148 blocks from 176 via " + from));
    EXPECT_TRUE(hasLine(lines, complete));
    EXPECT_EQ(pair->net(0).getPeerReputation(from), 201);
}

// A common chain to block 5, then each node's own branch.
struct Branches {
    ChainBuilder common;
    ChainBuilder first;
    ChainBuilder second;
};

Branches branches(int firstLength, int secondLength) {
    Branches made;
    made.common.addBlocks(5);
    made.first = made.common.branchAt(5, {.tag = "first"});
    made.first.addBlocks(firstLength);
    made.second = made.common.branchAt(5, {.tag = "second"});
    made.second.addBlocks(secondLength);
    return made;
}

TEST_F(NodePairSyncTest, ANodeOnALighterBranchFindsTheAncestorAndReorganisesOntoTheHeavierOne) {
    const Branches made = branches(3, 7);
    startPair(made.first.blocks(), made.second.blocks());
    const orvane::test::StderrCapture log;
    ASSERT_TRUE(pair->dial(0, 1));
    EXPECT_TRUE(NodePair::eventually([&] { return tipHash(pair->chain(0)) == made.second.tip().hash; }, kSettle));
    expectChainIs(pair->chain(0), made.second);
    expectChainIs(pair->chain(1), made.second);
    const auto lines = log.lines();
    const std::string from = pair->dialledKey(1);
    // The batch after block 8 holds only orphans; the probes place the fork after block 5.
    EXPECT_TRUE(hasLine(lines, "[FORK SYNC] Competing branch from " + from +
                                   " made no direct progress. Downloading its validated suffix from block 6 "
                                   "(local=8, peer=12)."));
}

TEST_F(NodePairSyncTest, TwoNodesAtOneHeightOnOtherBranchesFetchEachOthersBranchKeepTheirOwnAndStopAsking) {
    const Branches made = branches(3, 3);
    startPair(made.first.blocks(), made.second.blocks());
    const orvane::test::StderrCapture log;
    ASSERT_TRUE(pair->dial(0, 1));
    ASSERT_TRUE(pair->dial(1, 0));
    const auto completeFrom = [&](int to) {
        return "[FORK SYNC] Complete candidate branch from " + pair->dialledKey(to) +
               " is available. Keeping the branch selected by validated cumulative PoWOrV work.";
    };
    EXPECT_TRUE(NodePair::eventually(
        [&] {
            const auto lines = log.lines();
            return hasLine(lines, completeFrom(1)) && hasLine(lines, completeFrom(0));
        },
        kSettle));
    for (int side = 0; side < 2; ++side) {
        const std::string peer = pair->dialledKey(1 - side);
        const std::lock_guard lock(pair->net(side).syncMutex);
        const OrvaneNode::SyncState& state = pair->net(side).syncStates[peer];
        EXPECT_EQ(state.commonAncestor, 5) << "side " << side;
        EXPECT_EQ(state.branchTip, 8) << "side " << side;
        EXPECT_EQ(state.nextDownloadIndex, 9) << "side " << side;
    }
    auto lines = log.lines();
    EXPECT_EQ(linesStarting(lines, "[FORK SYNC] Exact common ancestor found at block #5; downloading candidate from #6."), 2u);
    // The probe answered by a complete branch meets the record and asks for nothing more.
    const size_t requests = linesStarting(lines, "[SYNC CONTINUOUS] Requesting");
    std::this_thread::sleep_for(300ms);
    lines = log.lines();
    EXPECT_EQ(linesStarting(lines, "[SYNC CONTINUOUS] Requesting"), requests);
    expectChainIs(pair->chain(0), made.first);
    expectChainIs(pair->chain(1), made.second);
}

}  // namespace
