// The orphan pool: admission with every check a block allows on its own,
// the bounds in blocks and in bytes whatever peers send, eviction of what
// lies beyond the tip's reach before anything that may still join the chain,
// fair shares between senders, branch building back to the active chain, and
// the orphan statistics with their report. Blocks are mined under the
// proof-of-work seam.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fork_chains.h"
#include "testkit/ClockSeam.h"

namespace {

using orvane::test::branchOptions;
using orvane::testkit::ChainBuilder;
using orvane::test::StderrCapture;

class OrphanPoolTest : public orvane::test::ForkFixture {
protected:
    void SetUp() override {
        chain.addBlocks(2);
        openOn(chain);
        ahead = chain;
        ahead.addBlocks(3);
    }

    std::string admit(const Block& block) {
        const StderrCapture capture;
        node->addOrphanBlock(block);
        return capture.text();
    }

    // Puts a stand-in entry of `size` bytes straight into the pool, the way
    // admission records one (arriving now, from no known sender), so the
    // bounds can be reached without mining. Its parent is not pooled.
    void stuff(int index, const std::string& hash, size_t size) {
        const std::lock_guard<std::mutex> lock(node->orphanMutex);
        Block block;
        block.index = index;
        block.hash = hash;
        block.previousHash = "stuffed-parent";
        const auto entry = node->orphanBlocks.emplace(block.previousHash, block);
        node->orphanIndex.emplace(hash, entry);
        node->orphanSizes.emplace(hash, size);
        node->orphanBytes += size;
        node->orphanOrigins[hash] = OrphanOrigin{++node->orphanArrivals, ""};
    }

    ChainBuilder chain;
    ChainBuilder ahead;  // three blocks beyond the stored tip
};

TEST_F(OrphanPoolTest, AdmitsAWaitingBlockOnceAndCountsIt) {
    const Block& waiting = ahead.blocks()[4];
    const std::string lines = admit(waiting);
    EXPECT_NE(lines.find("[ORPHAN] [->] Added orphan block #4 (hash: " + waiting.hash.substr(0, 8) +
                         "...) to orphan pool."),
              std::string::npos);
    EXPECT_NE(lines.find("[ORPHAN] [?] Waiting for parent block with hash: " + waiting.previousHash.substr(0, 8)),
              std::string::npos);
    EXPECT_NE(lines.find("[ORPHAN] [DATA] Orphan pool size: 1 blocks"), std::string::npos);
    EXPECT_TRUE(node->hasOrphanBlock(waiting.hash));
    EXPECT_FALSE(node->hasOrphanBlock(chain.tip().hash)) << "the active chain is not the pool";
    EXPECT_EQ(node->orphanBytes, waiting.toRawData().size());
    EXPECT_EQ(node->orphanStats.detected, 1u);

    EXPECT_EQ(admit(waiting), "") << "a pooled block is dropped without a word";
    EXPECT_EQ(pooled(), 1u);
    EXPECT_EQ(node->orphanStats.detected, 1u);
}

TEST_F(OrphanPoolTest, RefusesBlocksThatFailAnyCheckOfTheirOwn) {
    const int64_t now = chain.tip().timestamp;
    const orvane::testkit::ScopedChainTime clock(now);
    const std::string nonCanonical = "[ORPHAN] Refusing block with non-canonical committed fields.";
    const std::string noProof = "[ORPHAN] Refusing block without a valid PoWOrV proof.";
    const struct {
        const char* name;
        std::function<void(Block&)> edit;
        bool remine;
        std::string line;  // empty: admitted
    } cases[] = {
        {"index 0", [](Block& b) { b.index = 0; }, false, nonCanonical},
        {"uppercase hash", [](Block& b) { for (char& c : b.hash) c = static_cast<char>(std::toupper(c)); }, false,
         nonCanonical},
        {"version 2", [](Block& b) { b.version = 2; }, false, nonCanonical},
        {"memory profile", [](Block& b) { b.vramMB += 1; }, false, nonCanonical},
        {"7201 s ahead", [&](Block& b) { b.timestamp = now + 7201; }, true, nonCanonical},
        {"7200 s ahead", [&](Block& b) { b.timestamp = now + 7200; }, true, ""},
        {"Merkle root", [](Block& b) { b.transactions.front().id = std::string(64, 'a'); }, false, nonCanonical},
        {"hash not its proof", [](Block& b) { b.hash[63] = b.hash[63] == '0' ? '1' : '0'; }, false, noProof},
        {"bits easier than the base", [](Block& b) { b.bits = 0x1e01ffff; }, true, noProof},
        {"non-canonical bits", [](Block& b) { b.bits = 0x1f0000ff; }, true, noProof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block = ahead.blocks()[4];
        c.edit(block);
        if (c.remine) orvane::testkit::mineBlock(block);
        const size_t before = pooled();
        const std::string lines = admit(block);
        if (c.line.empty()) {
            EXPECT_EQ(pooled(), before + 1) << lines;
        } else {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
            EXPECT_EQ(pooled(), before);
        }
    }
}

TEST_F(OrphanPoolTest, ASecondChildOfOneParentIsReportedAsConcurrentMining) {
    ChainBuilder rival = ahead.branchAt(3, branchOptions("rival"));
    rival.addBlock();
    (void)admit(ahead.blocks()[4]);
    const std::string lines = admit(rival.tip());
    EXPECT_NE(lines.find("[ORPHAN] [!] CONCURRENT MINING DETECTED! 3 competing blocks building on parent " +
                         rival.tip().previousHash.substr(0, 8) + "..."),
              std::string::npos);
    EXPECT_EQ(node->orphanStats.concurrent, 1u);
}

TEST_F(OrphanPoolTest, TheCountBoundEvictsWhatLiesBeyondReachThenTheOldest) {
    for (size_t i = 0; i + 1 < Node::MAX_ORPHAN_BLOCKS; ++i) stuff(3, "stuffed-" + std::to_string(i), 10);
    stuff(1000, "farthest", 10);  // far above the tip at 2, and newer than the rest
    ASSERT_EQ(pooled(), Node::MAX_ORPHAN_BLOCKS);

    const std::string lines = admit(ahead.blocks()[4]);
    EXPECT_NE(lines.find("[ORPHAN] [X] Removing farthest orphan block #1000 to keep the untrusted fork pool bounded"),
              std::string::npos);
    EXPECT_EQ(pooled(), Node::MAX_ORPHAN_BLOCKS);
    EXPECT_FALSE(node->hasOrphanBlock("farthest"));
    EXPECT_TRUE(node->hasOrphanBlock(ahead.blocks()[4].hash));
    EXPECT_EQ(node->orphanStats.discarded, 1u);

    // Everything left is within reach: the oldest goes, not the newcomer.
    (void)admit(ahead.blocks()[5]);
    EXPECT_TRUE(node->hasOrphanBlock(ahead.blocks()[5].hash));
    EXPECT_FALSE(node->hasOrphanBlock("stuffed-0"));
    EXPECT_TRUE(node->hasOrphanBlock("stuffed-1"));
    EXPECT_EQ(pooled(), Node::MAX_ORPHAN_BLOCKS);
    EXPECT_EQ(node->orphanStats.discarded, 2u);
}

TEST_F(OrphanPoolTest, TheByteBoundEvictsUntilTheBytesFitAgain) {
    const size_t big = Node::MAX_ORPHAN_BYTES / 4;
    stuff(5, "big-a", big);  // within reach of the tip at 2
    stuff(60, "big-b", big);
    stuff(70, "big-c", big);
    stuff(80, "big-d", big - 10);
    const size_t newSize = ahead.blocks()[4].toRawData().size();
    ASSERT_GT(newSize, 10u);

    (void)admit(ahead.blocks()[4]);
    EXPECT_TRUE(node->hasOrphanBlock("big-a")) << "older, but within reach";
    EXPECT_FALSE(node->hasOrphanBlock("big-b")) << "the oldest block beyond reach goes first";
    EXPECT_TRUE(node->hasOrphanBlock("big-c"));
    EXPECT_TRUE(node->hasOrphanBlock(ahead.blocks()[4].hash));
    EXPECT_EQ(node->orphanBytes, 3 * big - 10 + newSize);
    EXPECT_LE(node->orphanBytes, Node::MAX_ORPHAN_BYTES);
}

TEST_F(OrphanPoolTest, BuildsTheBranchFromTheActiveChainUpToTheOrphan) {
    ChainBuilder rival = chain.branchAt(1, branchOptions("rival"));
    rival.addBlocks(3);  // heights 2..4 above active block 1
    pool(slice(rival, 2, 4));
    ChainBuilder stray = chain.branchAt(2, branchOptions("stray"));
    stray.addBlocks(2);  // height 3 never arrives
    pool({stray.tip()});

    const std::lock_guard<std::recursive_mutex> chainLock(node->chainMutex);
    const std::lock_guard<std::mutex> orphanLock(node->orphanMutex);
    std::vector<std::string> hashes;
    for (const Block& block : node->buildChainFromOrphan(rival.tip())) hashes.push_back(block.hash);
    EXPECT_EQ(hashes, (std::vector<std::string>{rival.blocks()[2].hash, rival.blocks()[3].hash, rival.tip().hash}));

    const StderrCapture capture;
    EXPECT_TRUE(node->buildChainFromOrphan(stray.tip()).empty());
    EXPECT_EQ(capture.text(), "") << "a gap in the ancestry is not an error";

    Block claimsHigher = rival.blocks()[2];
    claimsHigher.index = 40;  // no active block at 39: the walk goes on in the pool
    EXPECT_TRUE(node->buildChainFromOrphan(claimsHigher).empty());
}

// A pooled parent counts only one height below its child, so a loop in the
// pool's ancestry ends the walk at once instead of running around it.
TEST_F(OrphanPoolTest, CyclicAncestryGivesNoBranch) {
    Block a = ahead.blocks()[4];
    Block b = ahead.blocks()[5];
    a.index = 50;
    b.index = 51;
    a.previousHash = b.hash;
    {
        const std::lock_guard<std::mutex> lock(node->orphanMutex);
        for (const Block& block : {a, b}) {
            node->orphanIndex.emplace(block.hash, node->orphanBlocks.emplace(block.previousHash, block));
        }
    }
    const std::lock_guard<std::recursive_mutex> chainLock(node->chainMutex);
    const std::lock_guard<std::mutex> orphanLock(node->orphanMutex);
    const StderrCapture capture;
    EXPECT_TRUE(node->buildChainFromOrphan(b).empty());
    EXPECT_EQ(capture.text(), "");
}

// A block at height 1 on the genesis block whose encoding is the largest a
// pooled block may have: eight of them fill the pool's bytes exactly, and
// the chain in CrowdedPoolTest has left height 1 far behind.
Block deadWeight(int n) {
    ChainBuilder genesisOnly(branchOptions("dead weight " + std::to_string(n)));
    Block block = genesisOnly.makeNextBlock();
    block.data.resize(Node::MAX_ORPHAN_BLOCK_BYTES - block.toRawData().size() + block.data.size(), 'j');
    orvane::testkit::mineBlock(block);
    return block;
}

class CrowdedPoolTest : public orvane::test::ForkFixture {
protected:
    static constexpr int kTip = 10;

    void SetUp() override {
        chain.addBlocks(kTip);
        openOn(chain);
        for (int n = 0; n < 8; ++n) {
            const Block block = deadWeight(n);
            ASSERT_EQ(block.toRawData().size(), Node::MAX_ORPHAN_BLOCK_BYTES);
            pool({block});
        }
        ASSERT_EQ(pooled(), 8u);
        ASSERT_EQ(node->orphanBytes, Node::MAX_ORPHAN_BYTES);
    }

    // A block from a peer, handled as the network's block handlers do: a
    // block that went to the pool is followed by fork resolution.
    bool deliver(const Block& block) {
        const StderrCapture quiet;
        const bool accepted = node->addBlock(block);
        if (!accepted && node->hasOrphanBlock(block.hash)) node->tryConnectOrphans();
        return accepted;
    }

    ChainBuilder chain;
};

TEST_F(CrowdedPoolTest, AnOrphanWithinReachOfTheTipIsKeptAndConnectsWhenItsParentArrives) {
    ChainBuilder ahead = chain;
    ahead.addBlocks(2);
    EXPECT_FALSE(deliver(ahead.blocks()[kTip + 2]));
    EXPECT_TRUE(node->hasOrphanBlock(ahead.blocks()[kTip + 2].hash));
    EXPECT_LE(node->orphanBytes, Node::MAX_ORPHAN_BYTES);
    EXPECT_EQ(node->orphanStats.discarded, 1u) << "one dead-weight block made room";

    EXPECT_TRUE(deliver(ahead.blocks()[kTip + 1]));
    EXPECT_EQ(node->latestBlock.hash, ahead.tip().hash);
}

TEST_F(CrowdedPoolTest, AHeavierBranchDeliveredInOrderWins) {
    ChainBuilder rival = chain.branchAt(kTip - 2, branchOptions("rival"));
    rival.addBlocks(3);  // three blocks against the active two above the fork
    for (int h = kTip - 1; h <= kTip + 1; ++h) EXPECT_FALSE(deliver(rival.blocks()[h])) << h;
    EXPECT_LE(node->orphanBytes, Node::MAX_ORPHAN_BYTES);
    expectNodeFollows(rival);
}

// Blocks within reach that nobody can judge yet: one peer sending many of
// them cannot push out another peer's orphan, whichever came first.
TEST_F(OrphanPoolTest, OnePeerCannotHoldMoreThanItsShareOfAFullPool) {
    ChainBuilder honest = chain;
    honest.addBlocks(2);
    ChainBuilder flood = chain.branchAt(chain.height(), branchOptions("flood"));
    flood.addBlock();  // never sent: the flood waits for it like the honest orphan does
    const std::string honestPeer = "192.0.2.1";
    const std::string floodPeer = "198.51.100.9";
    {
        const StderrCapture quiet;
        EXPECT_FALSE(node->addBlock(honest.tip(), honestPeer));
        for (int n = 0; n < 9; ++n) {
            Block block = flood.makeNextBlock();
            block.data = "flood " + std::to_string(n);
            block.data.resize(Node::MAX_ORPHAN_BLOCK_BYTES - block.toRawData().size() + block.data.size(), 'f');
            orvane::testkit::mineBlock(block);
            EXPECT_FALSE(node->addBlock(block, floodPeer));
        }
    }
    EXPECT_TRUE(node->hasOrphanBlock(honest.tip().hash));
    EXPECT_LE(node->orphanBytes, Node::MAX_ORPHAN_BYTES);
    EXPECT_EQ(node->orphanStats.discarded, 2u) << "the flood lost its own oldest blocks";

    const StderrCapture quiet;
    EXPECT_TRUE(node->addBlock(honest.blocks()[chain.height() + 1], honestPeer));
    EXPECT_EQ(node->latestBlock.hash, honest.tip().hash);
}

// The same flood from one IPv6 /64, each delivery from a new address, the
// nine blocks sent again once some have been given up: the /64 is one host,
// and a given-up block stays out of the pool for a while.
TEST_F(OrphanPoolTest, ANewAddressPerDeliveryInOneIpv6PrefixIsStillOneSender) {
    ChainBuilder honest = chain;
    honest.addBlocks(2);
    ChainBuilder flood = chain.branchAt(chain.height(), branchOptions("flood"));
    flood.addBlock();  // never sent
    std::vector<Block> floodBlocks;
    for (int n = 0; n < 9; ++n) {
        Block block = flood.makeNextBlock();
        block.data = "flood " + std::to_string(n);
        block.data.resize(Node::MAX_ORPHAN_BLOCK_BYTES - block.toRawData().size() + block.data.size(), 'f');
        orvane::testkit::mineBlock(block);
        floodBlocks.push_back(block);
    }
    int address = 0;
    const auto nextAddress = [&] { return "2001:db8:77:1::" + std::to_string(++address); };
    {
        const StderrCapture quiet;
        EXPECT_FALSE(node->addBlock(honest.tip(), "192.0.2.1"));
        for (int round = 0; round < 2; ++round) {
            for (const Block& block : floodBlocks) EXPECT_FALSE(node->addBlock(block, nextAddress()));
        }
    }
    EXPECT_TRUE(node->hasOrphanBlock(honest.tip().hash));
    EXPECT_LE(node->orphanBytes, Node::MAX_ORPHAN_BYTES);
    EXPECT_EQ(node->orphanStats.discarded, 2u) << "the two given up were not admitted again";

    const StderrCapture quiet;
    EXPECT_TRUE(node->addBlock(honest.blocks()[chain.height() + 1], "192.0.2.1"));
    EXPECT_EQ(node->latestBlock.hash, honest.tip().hash);
}

TEST(OrphanStatistics, ReportsRatesCountersAndHealth) {
    OrphanStatistics stats;
    stats.startTime = 1000;
    const orvane::testkit::ScopedChainTime clock(1000 + 90 * 60);
    EXPECT_EQ(stats.generateReport(),
              "\n[ORPHAN STATS] EXCELLENT rolling=0.00% total=0.00% peak=0.00% accepted=0 detected=0 resolved=0 "
              "discarded=0 concurrent=0 uptime=1.5h\n");

    for (int i = 0; i < 8; ++i) stats.recordOrphan();
    const double peakAfterOrphans = stats.peak;
    EXPECT_DOUBLE_EQ(peakAfterOrphans, 100.0);
    for (int i = 0; i < 3000; ++i) stats.recordAccepted();
    EXPECT_EQ(stats.recentOutcomes.size(), OrphanStatistics::WINDOW);
    EXPECT_DOUBLE_EQ(stats.calculateRollingRate(), 0.0) << "the orphans have left the window";
    EXPECT_DOUBLE_EQ(stats.peak, peakAfterOrphans) << "acceptance never lowers the peak";
}

TEST(OrphanStatistics, HealthFollowsTheRollingRate) {
    const struct {
        int orphans;  // in a window of 2016
        const char* word;
        const char* rolling;
    } cases[] = {
        {8, "EXCELLENT", "0.40"}, {20, "GOOD", "0.99"}, {21, "WARNING", "1.04"},
        {41, "HIGH", "2.03"},     {61, "CRITICAL", "3.03"},
    };
    for (const auto& c : cases) {
        OrphanStatistics stats;
        for (int i = 0; i < 2016 - c.orphans; ++i) stats.recentOutcomes.push_back(true);
        for (int i = 0; i < c.orphans; ++i) stats.recentOutcomes.push_back(false);
        const std::string report = stats.generateReport();
        EXPECT_NE(report.find(std::string("[ORPHAN STATS] ") + c.word + " rolling=" + c.rolling + "%"),
                  std::string::npos)
            << report;
    }
    OrphanStatistics exact;  // 1 in 200 is exactly 0.5
    for (int i = 0; i < 199; ++i) exact.recentOutcomes.push_back(true);
    exact.recentOutcomes.push_back(false);
    EXPECT_NE(exact.generateReport().find("GOOD rolling=0.50%"), std::string::npos);
}

}  // namespace
