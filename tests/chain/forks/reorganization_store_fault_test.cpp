// A reorganisation whose switching write reports a failure that the store
// did not keep to: the batch reached the store, only its acknowledgement was
// lost. Memory must then follow what the store holds, rebuilt from the store,
// and end exactly on the new branch, also when a read fails while it is
// being rebuilt; a failure that really kept the batch out leaves everything
// on the old chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "support/fork_chains.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::branchOptions;
using orvane::testkit::ChainBuilder;
using orvane::testkit::FaultControl;
using orvane::testkit::StoreCall;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Active: blocks 1 to 4. Pooled: a branch from block 2 on, two blocks
// longer than the active suffix.
constexpr size_t kPooled = 4;
struct Branches {
    ChainBuilder active;
    ChainBuilder winning;
};

const Branches& branches() {
    static const Branches built = [] {
        Branches b;
        b.active.addBlocks(4);
        b.winning = b.active.branchAt(2, branchOptions("winner"));
        b.winning.addBlocks(4);
        return b;
    }();
    return built;
}

class ReorganizationStoreFaultTest : public orvane::test::ForkFixture {
protected:
    // A fresh store on the active chain with the branch pooled.
    void start() {
        node.reset();
        std::filesystem::remove_all(dbPath());
        control = std::make_shared<FaultControl>();
        openOn(branches().active);
        pool(slice(branches().winning, 3, 3 + static_cast<int>(kPooled) - 1));
    }

    std::string resolve() {
        const orvane::test::StderrCapture capture;
        node->tryConnectOrphans();
        return capture.text();
    }
};

TEST_F(ReorganizationStoreFaultTest, ASwitchingWriteThatLandedDespiteItsFailureIsFollowedInMemory) {
    struct Case {
        const char* name;
        bool failReadDuringRebuild;
    };
    for (const Case& c : {Case{"the store reads", false}, Case{"a read fails while memory is rebuilt", true}}) {
        SCOPED_TRACE(c.name);
        start();
        control->failNth(StoreCall::Write, 1, FaultControl::kInjectedFault, FaultControl::Effect::Landed);
        if (c.failReadDuringRebuild) {
            // Block 1 is read again only by the replay that follows the write.
            control->failKey(StoreCall::Get, StoreKeys::block(1), FaultControl::kInjectedFault, 1, 1);
        }
        const std::string run = resolve();
        EXPECT_TRUE(contains(run, "[REORG] Atomic database update failed: " + std::string(FaultControl::kInjectedFault)))
            << run;
        EXPECT_TRUE(contains(run, "[REORG] The store holds the new branch although its write reported a failure; "
                                  "rebuilding the chain state from the store.\n"))
            << run;
        EXPECT_EQ(contains(run, "[REORG] Repair from the store failed: Store read failed at block #1"),
                  c.failReadDuringRebuild)
            << run;
        EXPECT_TRUE(contains(run, "[FORK-RESOLVER] Chain reorganization successful.")) << run;
        control->clearFaults();
        expectNodeFollows(branches().winning);
    }
}

TEST_F(ReorganizationStoreFaultTest, ASwitchingWriteTheStoreRefusedLeavesStoreAndMemoryOnTheOldChain) {
    start();
    control->failNth(StoreCall::Write, 1);
    const std::string run = resolve();
    EXPECT_TRUE(contains(run, "[REORG] Atomic database update failed: " + std::string(FaultControl::kInjectedFault)))
        << run;
    EXPECT_FALSE(contains(run, "[REORG] The store holds the new branch")) << run;
    EXPECT_EQ(pooled(), kPooled) << "a refused write is no verdict on the branch";
    control->clearFaults();
    EXPECT_EQ(node->latestBlock.hash, branches().active.tip().hash);
    EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(branches().active.height()));
    resolve();
    expectNodeFollows(branches().winning);
}

// Every read a pass of fork resolution makes, failed one at a time: the
// branch-wide checks, the replay of the kept prefix from block 0 and the
// history that validation reads. A failed read is the store's, so the
// heavier branch is never purged for it: the pass either switches or leaves
// the branch pooled, and the next pass on a healthy store switches.
TEST_F(ReorganizationStoreFaultTest, NoSingleFailedReadDuringAReorganisationPurgesTheHeavierBranch) {
    uint64_t readPoints = 0;
    bool keptAtLeastOnce = false;
    for (uint64_t n = 1; n < 500; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " of the pass fails");
        start();
        const uint64_t before = control->calls(StoreCall::Get);
        control->failNth(StoreCall::Get, n);
        const std::string run = resolve();
        const bool fired = control->calls(StoreCall::Get) - before >= n;
        control->clearFaults();
        EXPECT_FALSE(contains(run, "rejected candidate block(s)")) << run;
        if (node->latestBlock.hash != branches().winning.tip().hash) {
            EXPECT_EQ(pooled(), kPooled) << run;
            EXPECT_EQ(node->latestBlock.hash, branches().active.tip().hash);
            keptAtLeastOnce = true;
            resolve();
        }
        expectNodeFollows(branches().winning);
        if (!fired) break;
        ++readPoints;
    }
    EXPECT_TRUE(keptAtLeastOnce) << "no failed read reached the checks";
    std::cout << "[ SWEEP    ] " << readPoints << " reads of a reorganisation failed one at a time\n";
}

}  // namespace
