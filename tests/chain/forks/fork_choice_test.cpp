// Fork resolution over the orphan pool on chains mined under the
// proof-of-work seam: orphans that wait for their parent and then connect,
// fork choice by cumulative work (strictly more wins, equal work never does,
// a shorter branch may outweigh a longer one), and store and memory agreeing
// after every outcome, a failed store write and a restart included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain/forks/CumulativeWork.h"
#include "support/fork_chains.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::branchOptions;
using orvane::testkit::ChainBuilder;
using orvane::test::StderrCapture;

class ForkChoiceTest : public orvane::test::ForkFixture {
protected:
    // Runs fork resolution and returns what it wrote.
    std::string resolve() {
        const StderrCapture capture;
        node->tryConnectOrphans();
        return capture.text();
    }
};

TEST_F(ForkChoiceTest, OrphansWaitForTheirParentAndThenConnectInOrder) {
    ChainBuilder chain;
    chain.addBlocks(3);
    openOn(chain);
    ChainBuilder ahead = chain;
    ahead.addBlocks(2);

    pool({ahead.blocks()[5]});
    EXPECT_NE(resolve().find("No competing chains found"), std::string::npos) << "block 5 has no parent yet";
    EXPECT_EQ(node->latestBlock.index, 3);
    EXPECT_TRUE(node->hasOrphanBlock(ahead.blocks()[5].hash));

    pool({ahead.blocks()[4]});
    resolve();
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(node->orphanBytes, 0u);
    EXPECT_EQ(node->orphanStats.resolved, 2u);
    expectNodeFollows(ahead);
}

TEST_F(ForkChoiceTest, TheTipsChildWithTheSmallerHashConnectsAndItsEqualWorkSiblingStaysPooled) {
    ChainBuilder chain;
    chain.addBlocks(2);
    openOn(chain);
    ChainBuilder a = chain.branchAt(2, branchOptions("a"));
    ChainBuilder b = chain.branchAt(2, branchOptions("b"));
    a.addBlock();
    b.addBlock();
    const ChainBuilder& smaller = a.tip().hash < b.tip().hash ? a : b;
    const ChainBuilder& larger = a.tip().hash < b.tip().hash ? b : a;

    pool({larger.tip(), smaller.tip()});
    resolve();
    EXPECT_TRUE(node->hasOrphanBlock(larger.tip().hash));
    expectNodeFollows(smaller);
}

TEST_F(ForkChoiceTest, OnlyABranchWithStrictlyMoreWorkReplacesTheActiveBlocks) {
    ChainBuilder chain;
    chain.addBlocks(2);
    ChainBuilder rival = chain.branchAt(2, branchOptions("rival"));
    chain.addBlocks(3);  // active: heights 3..5 above the fork
    rival.addBlocks(3);  // equal work
    openOn(chain);

    pool(slice(rival, 3, 5));
    const std::string equalRun = resolve();
    EXPECT_NE(equalRun.find("No competing chains found"), std::string::npos);
    EXPECT_EQ(equalRun.find("[REORG]"), std::string::npos) << "an equal-work branch is never applied";
    EXPECT_EQ(pooled(), 3u);
    expectNodeFollows(chain);

    rival.addBlock();  // one block more: more work
    pool(slice(rival, 3, 6));  // the restart above emptied the pool
    const std::string winningRun = resolve();
    EXPECT_NE(winningRun.find("FORK DETECTED!"), std::string::npos);
    EXPECT_NE(winningRun.find("[REORG] [OK] Chain reorganization completed successfully"), std::string::npos);
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(node->orphanStats.resolved, 4u);
    // The replaced blocks' coinbases leave the transaction index.
    for (int h = 3; h <= 5; ++h) {
        EXPECT_EQ(stored(StoreKeys::txIndex(chain.blocks()[h].transactions.front().id)), "<missing>");
        EXPECT_EQ(stored(StoreKeys::blockHash(chain.blocks()[h].hash)), "<missing>");
    }
    expectNodeFollows(rival);
}

TEST_F(ForkChoiceTest, AReorganisationClearsTheLightWalletState) {
    ChainBuilder chain;
    chain.addBlocks(2);
    ChainBuilder rival = chain.branchAt(1, branchOptions("rival"));
    rival.addBlocks(2);
    openOn(chain);
    {
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        node->lightWalletUtxoSet = chain.utxoSet();
        node->lightWalletHeight = 0;  // below the fork point
        node->lightWalletBlockHash = chain.blocks()[0].hash;
        node->lightWalletUtxoRoot = chain.blocks()[0].stateRoot;
        node->lightWalletWork = "1";
    }
    pool(slice(rival, 2, 3));
    resolve();
    const std::lock_guard<std::mutex> lock(node->utxoMutex);
    EXPECT_TRUE(node->lightWalletUtxoSet.empty());
    EXPECT_EQ(node->lightWalletHeight, -1);
    EXPECT_TRUE(node->lightWalletBlockHash.empty());
    EXPECT_TRUE(node->lightWalletUtxoRoot.empty());
    EXPECT_TRUE(node->lightWalletWork.empty());
}

// A refused write is the store's failure, not a verdict on the branch: store
// and memory stay on the old chain, the branch stays pooled, and the next
// pass switches to it once the store takes writes again.
TEST_F(ForkChoiceTest, AFailedBatchWriteLeavesStoreAndMemoryOnTheOldChainAndKeepsTheBranchPooled) {
    ChainBuilder chain;
    chain.addBlocks(3);
    ChainBuilder rival = chain.branchAt(1, branchOptions("rival"));
    rival.addBlocks(3);
    openOn(chain);
    pool(slice(rival, 2, 4));

    control->failNth(orvane::testkit::StoreCall::Write, 1);
    const std::string run = resolve();
    EXPECT_NE(run.find("[REORG] Atomic database update failed: IO error: injected fault"), std::string::npos);
    EXPECT_NE(run.find("stopped by a store error; the branch stays pooled"), std::string::npos) << run;
    EXPECT_EQ(run.find("rejected candidate block(s)"), std::string::npos) << run;
    EXPECT_EQ(pooled(), 3u);
    EXPECT_EQ(node->orphanStats.discarded, 0u);
    EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
    EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(chain.height()));

    resolve();
    EXPECT_EQ(pooled(), 0u);
    expectNodeFollows(rival);
}

// The tip's pooled child is not dropped for a write the store refused: once
// (the branch path of the same pass stores it) or until the store recovers.
TEST_F(ForkChoiceTest, AFailedStoreWriteKeepsTheSimpleCandidatePooledUntilItIsStored) {
    ChainBuilder chain;
    chain.addBlocks(2);
    ChainBuilder ahead = chain;
    ahead.addBlock();
    for (const bool untilCleared : {false, true}) {
        SCOPED_TRACE(untilCleared ? "every write refused until the store recovers" : "one write refused");
        node.reset();
        std::filesystem::remove_all(dbPath());
        control = std::make_shared<orvane::testkit::FaultControl>();
        openOn(chain);
        pool({ahead.tip()});

        if (untilCleared) {
            // Every batch that stores a block names the tip record.
            control->failKey(orvane::testkit::StoreCall::Write, LDB_KEY_LATEST_BLOCK_INDEX);
        } else {
            control->failNth(orvane::testkit::StoreCall::Write, 1);
        }
        const std::string run = resolve();
        EXPECT_NE(run.find("was not stored; it stays pooled for another try"), std::string::npos) << run;
        EXPECT_EQ(node->orphanStats.discarded, 0u);
        if (untilCleared) {
            EXPECT_TRUE(node->hasOrphanBlock(ahead.tip().hash));
            EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
            control->clearFaults();
            resolve();
        }
        EXPECT_FALSE(node->hasOrphanBlock(ahead.tip().hash));
        expectNodeFollows(ahead);
    }
}

// The invalid block and what was built on it leave the pool; the valid
// blocks below it stay and are judged again on their own work.
TEST_F(ForkChoiceTest, AnInvalidBlockCostsOnlyItselfAndItsDescendants) {
    ChainBuilder chain;
    chain.addBlocks(2);
    const struct {
        const char* name;
        int validBlocks;  // above the fork at height 1; the active chain has one there
        bool branchWins;
    } cases[] = {
        {"the valid part outweighs the active block", 2, true},
        {"the valid part only matches it", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChainBuilder rival = chain.branchAt(1, branchOptions(std::string("rival ") + c.name));
        rival.addBlocks(c.validBlocks);
        ChainBuilder spoiled = rival;
        Block bad = spoiled.makeNextBlock();
        bad.transactions.front().outputs.front().amount += 1;  // claims more than the reward
        bad.transactions.front().id = bad.transactions.front().calculateId();
        bad.finalizeMerkleRoot();
        orvane::testkit::mineBlock(bad);
        spoiled.append(bad);
        spoiled.addBlock();  // a descendant of the invalid block
        node.reset();
        std::filesystem::remove_all(dbPath());  // each case starts from the stored active chain alone
        openOn(chain);
        // The top arrives first: the branch is whole only once its valid part is pooled.
        pool({bad, spoiled.tip()});
        pool(slice(rival, 2, 1 + c.validBlocks));

        const std::string run = resolve();
        EXPECT_NE(run.find("[REORG] \u274C Block #" + std::to_string(bad.index) + " validation failed during reorg"),
                  std::string::npos)
            << run;
        EXPECT_NE(run.find("removed 2 rejected candidate block(s)"), std::string::npos) << run;
        EXPECT_EQ(node->orphanStats.discarded, 2u);
        EXPECT_FALSE(node->hasOrphanBlock(bad.hash));
        EXPECT_FALSE(node->hasOrphanBlock(spoiled.tip().hash));
        if (c.branchWins) {
            EXPECT_EQ(pooled(), 0u);
            EXPECT_EQ(node->orphanStats.resolved, 2u);
            expectNodeFollows(rival);
        } else {
            EXPECT_EQ(pooled(), 1u) << "a valid block of equal work stays a candidate";
            expectNodeFollows(chain);
        }
    }
}

// Blocks on `branch` carrying harder bits than the retarget allows: fork
// choice weighs work without validating, so these show the comparison alone.
std::vector<Block> heavyBlocks(ChainBuilder branch, int count, uint32_t bits) {
    std::vector<Block> blocks;
    for (int i = 0; i < count; ++i) {
        Block block = branch.makeNextBlock();
        block.bits = bits;
        orvane::testkit::mineBlock(block);
        branch.append(block);
        blocks.push_back(block);
    }
    return blocks;
}

TEST_F(ForkChoiceTest, AShorterButHeavierBranchIsChosenOverALongerLighterOne) {
    ChainBuilder chain;
    chain.addBlocks(1);
    ChainBuilder longer = chain.branchAt(1, branchOptions("long"));
    chain.addBlocks(2);  // active: heights 2..3
    longer.addBlocks(3);  // heights 2..4: one block more than the active suffix
    openOn(chain);

    // Half the target: each block weighs about twice a base block.
    const std::vector<Block> heavy = heavyBlocks(chain.branchAt(1, branchOptions("heavy")), 2, 0x1d7fff00);
    ASSERT_GT(CumulativeWork::chainWork(heavy), CumulativeWork::chainWork(slice(longer, 2, 4)));
    pool(slice(longer, 2, 4));
    pool(heavy);

    std::vector<Block> chosen;
    {
        const std::lock_guard<std::recursive_mutex> chainLock(node->chainMutex);
        const std::lock_guard<std::mutex> orphanLock(node->orphanMutex);
        chosen = node->findBestCompetingChain();
    }
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen.back().hash, heavy.back().hash);
}

TEST_F(ForkChoiceTest, EqualAdvantagesGoToTheSmallerTipHash) {
    ChainBuilder chain;
    chain.addBlocks(2);
    openOn(chain);
    std::vector<Block> tips;
    for (const char* tag : {"x", "y", "z"}) {
        ChainBuilder rival = chain.branchAt(1, branchOptions(tag));
        rival.addBlocks(2);
        pool(slice(rival, 2, 3));
        tips.push_back(rival.tip());
    }
    std::string smallest = tips.front().hash;
    for (const Block& tip : tips) smallest = std::min(smallest, tip.hash);

    const std::lock_guard<std::recursive_mutex> chainLock(node->chainMutex);
    const std::lock_guard<std::mutex> orphanLock(node->orphanMutex);
    const std::vector<Block> chosen = node->findBestCompetingChain();
    ASSERT_FALSE(chosen.empty());
    EXPECT_EQ(chosen.back().hash, smallest);
}

TEST(ChainWork, SumsTwoToThe256OverTargetPlusOneExactly) {
    Block base;
    base.bits = 0x1e00ffff;  // target 0xffff << 216
    Block zero;
    zero.bits = 0x01000000;  // expands to the zero target
    const CumulativeWork::Work expected = (CumulativeWork::Work(1) << 256) / ((CumulativeWork::Work(0xffff) << 216) + 1);
    EXPECT_EQ(CumulativeWork::blockWork(base), expected);
    EXPECT_EQ(CumulativeWork::blockWork(zero), 0);
    EXPECT_EQ(CumulativeWork::chainWork({base, zero, base}), 2 * expected);
    EXPECT_EQ(CumulativeWork::chainWork({}), 0);
    EXPECT_EQ(CumulativeWork::toDecimal(CumulativeWork::blockWork(base)), "16777472");
}

}  // namespace
