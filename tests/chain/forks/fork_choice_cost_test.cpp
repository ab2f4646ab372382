// What fork resolution costs the chain state, counted in store reads: pooled
// branches that cannot win are judged when they arrive and cost nothing on
// later blocks, deep stale branches age out of the pool, and a block the
// node found invalid is refused on sight however often it is sent again.
// Blocks are mined under the proof-of-work seam.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "chain/ChainClock.h"
#include "support/fork_chains.h"
#include "testkit/ClockSeam.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::branchOptions;
using orvane::test::StderrCapture;
using orvane::testkit::ChainBuilder;
using orvane::testkit::StoreCall;

class ForkChoiceCostTest : public orvane::test::ForkFixture {
protected:
    // Opens a fresh store holding `chain` alone.
    void startOn(const ChainBuilder& chain) {
        node.reset();
        std::filesystem::remove_all(dbPath());
        openOn(chain);
    }

    // A block from a peer, handled as the network's block handlers do: a
    // block that went to the pool is followed by fork resolution.
    bool deliver(const Block& block, const std::string& source = {}) {
        const StderrCapture quiet;
        const bool accepted = node->addBlock(block, source);
        if (!accepted && node->hasOrphanBlock(block.hash)) node->tryConnectOrphans();
        return accepted;
    }

    // The store reads that delivering `block` costs.
    uint64_t readsToDeliver(const Block& block, bool expectAccepted) {
        const uint64_t before = control->calls(StoreCall::Get);
        EXPECT_EQ(deliver(block), expectAccepted);
        return control->calls(StoreCall::Get) - before;
    }

    // `count` one-block stale forks on block 1, each a different block at height 2.
    static std::vector<Block> staleForks(const ChainBuilder& chain, int count) {
        std::vector<Block> blocks;
        for (int i = 0; i < count; ++i) {
            ChainBuilder stale = chain.branchAt(1, branchOptions("stale " + std::to_string(i)));
            blocks.push_back(stale.addBlock());
        }
        return blocks;
    }
};

// The stale forks arrive and are judged; then one honest block extends the
// tip. Its cost must not depend on how many stale forks wait in the pool.
TEST_F(ForkChoiceCostTest, AnHonestBlockCostsTheSameWhateverStaleBranchesArePooled) {
    ChainBuilder chain;
    chain.addBlocks(300);
    ChainBuilder next = chain;
    next.addBlocks(2);

    std::vector<uint64_t> reads;
    for (const int stale : {0, 5, 50}) {
        SCOPED_TRACE(std::to_string(stale) + " stale pooled blocks");
        startOn(chain);
        for (const Block& block : staleForks(chain, stale)) EXPECT_FALSE(deliver(block));
        ASSERT_EQ(pooled(), static_cast<size_t>(stale));
        reads.push_back(readsToDeliver(next.blocks()[301], true));
        reads.push_back(readsToDeliver(next.blocks()[302], true));
        EXPECT_EQ(node->latestBlock.hash, next.tip().hash);
    }
    EXPECT_EQ(reads[2], reads[0]) << "five stale branches";
    EXPECT_EQ(reads[3], reads[1]);
    EXPECT_EQ(reads[4], reads[0]) << "fifty stale branches";
    EXPECT_EQ(reads[5], reads[1]);
}

// A stale branch forking deep below the tip leaves the pool once nothing
// has joined it for a while; one forking within reach stays until the tip
// has left it behind.
TEST_F(ForkChoiceCostTest, StaleBranchesAgeOutOnceTheyLieDeepBelowTheTip) {
    ChainBuilder chain;
    chain.addBlocks(20);
    ChainBuilder next = chain;
    next.addBlocks(7);
    startOn(chain);
    const Block deep = staleForks(chain, 1).front();  // forks at 1
    ChainBuilder near = chain.branchAt(19, branchOptions("near"));
    const Block recent = near.addBlock();  // forks at 19, equal work with the tip
    const int64_t start = chain.tip().timestamp + 60;
    {
        const orvane::testkit::ScopedChainTime clock(start);
        EXPECT_FALSE(deliver(deep));
        EXPECT_FALSE(deliver(recent));
        ASSERT_EQ(pooled(), 2u);
    }
    {
        const orvane::testkit::ScopedChainTime clock(start + kStaleBranchAgeSeconds - 1);
        EXPECT_TRUE(deliver(next.blocks()[21]));
        EXPECT_TRUE(node->hasOrphanBlock(deep.hash)) << "not yet aged";
    }
    {
        const orvane::testkit::ScopedChainTime clock(start + kStaleBranchAgeSeconds);
        EXPECT_TRUE(deliver(next.blocks()[22]));
        EXPECT_FALSE(node->hasOrphanBlock(deep.hash)) << "deep and aged";
        EXPECT_TRUE(node->hasOrphanBlock(recent.hash)) << "aged, but within reach";
        EXPECT_EQ(node->orphanStats.discarded, 1u);
        EXPECT_FALSE(deliver(deep)) << "a block given up stays out of the pool for a while";
        EXPECT_FALSE(node->hasOrphanBlock(deep.hash));
    }
    {
        const orvane::testkit::ScopedChainTime clock(start + 2 * kStaleBranchAgeSeconds);
        for (int h = 23; h <= 26; ++h) EXPECT_TRUE(deliver(next.blocks()[h]));  // the fork at 19 is now 7 below
        EXPECT_TRUE(node->hasOrphanBlock(recent.hash)) << "looked at while still within reach";
    }
    {
        const orvane::testkit::ScopedChainTime clock(start + 3 * kStaleBranchAgeSeconds);
        EXPECT_TRUE(deliver(next.blocks()[27]));
        EXPECT_FALSE(node->hasOrphanBlock(recent.hash)) << "deep now, and aged";
        EXPECT_EQ(node->orphanStats.discarded, 2u);
    }
    {
        const orvane::testkit::ScopedChainTime clock(start + 3 * kStaleBranchAgeSeconds + kReadmitPauseSeconds);
        EXPECT_FALSE(deliver(deep));
        EXPECT_TRUE(node->hasOrphanBlock(deep.hash)) << "admitted again once the pause is over";
    }
}

// A valid rival of the tip stays pooled (equal work); its invalid child
// makes the pair outweigh the tip, is judged in a reorganisation and found
// invalid. Sent again and again, it is refused on sight: no judgement, no
// store read, and a strike for each sender.
TEST_F(ForkChoiceCostTest, AnInvalidBlockSentAgainIsRefusedWithoutAJudgementOrARead) {
    ChainBuilder chain;
    chain.addBlocks(60);
    startOn(chain);
    ChainBuilder rival = chain.branchAt(59, branchOptions("rival"));
    rival.addBlock();
    Block bad = rival.makeNextBlock();
    bad.transactions.front().outputs.front().amount += 1;  // one orvling over the reward
    bad.transactions.front().id = bad.transactions.front().calculateId();
    bad.finalizeMerkleRoot();
    orvane::testkit::mineBlock(bad);

    EXPECT_FALSE(deliver(rival.tip()));
    const std::string peer = "198.51.100.7";
    uint64_t judgements = 0;
    uint64_t reads = 0;
    for (int delivery = 0; delivery < 100; ++delivery) {
        const uint64_t before = control->calls(StoreCall::Get);
        StderrCapture capture;
        const bool accepted = node->addBlock(bad, peer);
        if (!accepted && node->hasOrphanBlock(bad.hash)) node->tryConnectOrphans();
        const std::string lines = capture.text();
        EXPECT_FALSE(accepted);
        if (lines.find("[REORG] Validating candidate block #61") != std::string::npos) ++judgements;
        if (delivery > 0) reads += control->calls(StoreCall::Get) - before;
        if (delivery == 0) RecordProperty("first_delivery_reads", std::to_string(control->calls(StoreCall::Get) - before));
    }
    EXPECT_EQ(judgements, 1u) << "judged once, on its first delivery";
    EXPECT_EQ(reads, 0u) << "the 99 later deliveries read nothing";
    EXPECT_TRUE(node->hasOrphanBlock(rival.tip().hash)) << "the valid rival stays a candidate";
    EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
    EXPECT_TRUE(node->isBanned(peer)) << "a peer that keeps sending it is struck and banned";
}

// Blocks on an unknown parent with a made-up proof are refused before the
// chain state's lock is taken, and their sender is struck.
TEST_F(ForkChoiceCostTest, AMadeUpProofIsRefusedWithoutTheChainLock) {
    ChainBuilder chain;
    chain.addBlocks(10);
    startOn(chain);
    ChainBuilder unknown = chain.branchAt(3, branchOptions("unknown parent"));
    unknown.addBlock();
    Block fake = unknown.makeNextBlock();  // height 5 on a parent never sent
    fake.nonce += 1;  // the hash no longer is the proof of this header
    const std::string peer = "203.0.113.5";

    // Another thread holds the chain state until the refusal is in.
    std::promise<void> holding;
    std::promise<void> done;
    std::thread holder([&] {
        const std::lock_guard<std::recursive_mutex> held(node->chainMutex);
        holding.set_value();
        done.get_future().wait();
    });
    holding.get_future().wait();
    auto refusal = std::async(std::launch::async, [&] {
        const StderrCapture quiet;
        return !node->addBlock(fake, peer);
    });
    // Only a guard against a hang: a refusal that waited for the lock never comes.
    const bool answered = refusal.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    done.set_value();
    holder.join();
    EXPECT_TRUE(answered) << "the refusal waited for the chain state's lock";
    const bool refused = refusal.get();
    EXPECT_TRUE(refused);
    EXPECT_EQ(pooled(), 0u);
    EXPECT_FALSE(node->isBanned(peer));
    for (int i = 0; i < 2; ++i) {
        const StderrCapture quiet;
        EXPECT_FALSE(node->addBlock(fake, peer));
    }
    EXPECT_TRUE(node->isBanned(peer)) << "three strikes";
}

}  // namespace
