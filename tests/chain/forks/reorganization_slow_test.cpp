// A reorganisation to a shorter branch that carries more work, on seam
// chains across the first retarget: blocks one second apart make the
// branch's block 2016 several times harder than a base block, so two blocks
// fewer than the active chain still outweigh it. Every height above the new
// tip leaves the store and the tip record goes down. Slow: both chains and
// every replay cover some 2,000 blocks.
#include <gtest/gtest.h>

#include <string>

#include "chain/forks/CumulativeWork.h"
#include "support/fork_chains.h"

namespace {

using orvane::test::branchOptions;
using orvane::testkit::ChainBuilder;

class ReorganizationSlowTest : public orvane::test::ForkFixture {};

TEST_F(ReorganizationSlowTest, AShorterBranchWithMoreWorkReplacesTheActiveChainAndLowersTheTip) {
    ChainBuilder active;
    active.addBlocks(1);
    ChainBuilder heavy = active.branchAt(1, {.minerAddress = std::string(orvane::testkit::kTestMinerAddress),
                                             .spacing = 1,
                                             .tag = "heavy"});
    active.addBlocks(2017);  // heights 2..2018 above the fork
    heavy.addBlocks(2015);   // heights 2..2016, the last one retargeted
    ASSERT_LT(heavy.height(), active.height());
    const std::vector<Block> heavySuffix = slice(heavy, 2, heavy.height());
    const std::vector<Block> activeSuffix = slice(active, 2, active.height());
    ASSERT_GT(CumulativeWork::chainWork(heavySuffix), CumulativeWork::chainWork(activeSuffix));
    openOn(active);

    pool(heavySuffix);
    std::string run;
    {
        const orvane::test::StderrCapture capture;
        node->tryConnectOrphans();
        run = capture.text();
    }
    EXPECT_NE(run.find("[FORK-RESOLVER]   Competing chain height: 2017"), std::string::npos);
    EXPECT_NE(run.find("[REORG] [OK] Chain reorganization completed successfully"), std::string::npos);
    EXPECT_EQ(pooled(), 0u);
    for (int32_t h = heavy.height() + 1; h <= active.height(); ++h) {
        EXPECT_EQ(stored(StoreKeys::block(h)), "<missing>") << h;
        EXPECT_EQ(stored(StoreKeys::blockHash(active.blocks()[h].hash)), "<missing>") << h;
    }
    expectNodeFollows(heavy);
}

}  // namespace
