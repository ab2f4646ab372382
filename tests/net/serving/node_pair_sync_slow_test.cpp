// Two real nodes in one process: an empty node that dials a listening one
// takes 2,100 blocks, across the first retarget, batch by batch, with the
// batch size growing a quarter of the way to 256 each time.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/StderrCapture.h"
#include "support/node_pair.h"
#include "testkit/ChainBuilder.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::NodePair;
using orvane::testkit::ChainBuilder;

TEST(NodePairLongSyncTest, AnEmptyNodeTakes2100BlocksAcrossARetargetFromAListeningOne) {
    // Blocks twice as fast as the target: the retarget at 2016 raises the difficulty.
    ChainBuilder chain({.minerAddress = std::string(orvane::testkit::kTestMinerAddress),
                        .spacing = Block::TARGET_BLOCK_TIME_SECONDS / 2,
                        .tag = ""});
    chain.addBlocks(2100);
    const int32_t retarget = Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS;
    ASSERT_NE(chain.blocks()[retarget].bits, chain.blocks()[retarget - 1].bits);

    std::string whyNot;
    const std::unique_ptr<NodePair> pair = NodePair::start({}, chain.blocks(), whyNot);
    ASSERT_TRUE(pair) << whyNot;
    const orvane::test::StderrCapture log;
    ASSERT_TRUE(pair->dial(0, 1));
    Node& synced = pair->chain(0);
    EXPECT_TRUE(NodePair::eventually(
        [&] {
            const std::lock_guard lock(synced.chainMutex);
            return synced.latestBlock.hash == chain.tip().hash;
        },
        120s))
        << "height " << synced.getChainSize() - 1;
    ASSERT_EQ(synced.getChainSize(), 2101);
    for (const Block& block : chain.blocks()) {
        ASSERT_EQ(synced.getBlockByIndex(block.index).hash, block.hash) << "height " << block.index;
    }
    {
        const std::lock_guard lock(synced.utxoMutex);
        EXPECT_EQ(synced.utxoSet, chain.utxoSet());
    }
    // Each batch asked for starts where the one before ended, and the size
    // grows a quarter of the way to 256 each time: 64, 112, 148, 175, ...
    std::vector<std::pair<int, int>> requests;  // count, start
    for (const std::string& line : log.lines()) {
        int count = 0;
        int start = 0;
        if (std::sscanf(line.c_str(), "[SYNC] Requesting %d blocks starting from %d", &count, &start) == 2 ||
            std::sscanf(line.c_str(), "[SYNC CONTINUOUS] Requesting %d blocks from %d", &count, &start) == 2) {
            requests.emplace_back(count, start);
        }
    }
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], std::make_pair(64, 0));
    EXPECT_EQ(requests[1], std::make_pair(112, 64));
    EXPECT_EQ(requests[2], std::make_pair(148, 176));
    EXPECT_EQ(requests[3], std::make_pair(175, 324));
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].second, requests[i - 1].second + requests[i - 1].first) << "request " << i;
    }
    EXPECT_GT(requests.back().first + requests.back().second, 2100);
    EXPECT_EQ(pair->net(0).getPeerReputation(pair->dialledKey(1)), 2101);
}

}  // namespace
