// Writes that reach the store although they report a failure (an
// acknowledgement lost on the way back): saving an accepted block, storing
// the tip's pooled child, and the rewind's batch. Memory must follow what the
// store holds, and a block the store already holds must never be taken for a
// block that repeats the active chain's transaction ids, or the node would
// refuse the next block of its own chain until a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "support/fork_chains.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::testkit::ChainBuilder;
using orvane::testkit::FaultControl;
using orvane::testkit::StoreCall;
using orvane::test::StderrCapture;

constexpr int32_t kStoredTip = 4;

// The stored chain, and the same chain one block longer.
struct Chains {
    ChainBuilder stored;
    ChainBuilder next;
};

const Chains& chains() {
    static const Chains built = [] {
        Chains c;
        c.stored.addBlocks(kStoredTip);
        c.next = c.stored;
        c.next.addBlock();
        return c;
    }();
    return built;
}

class LandedWriteTest : public orvane::test::ForkFixture {
protected:
    void start() {
        node.reset();
        std::filesystem::remove_all(dbPath());
        control = std::make_shared<FaultControl>();
        openOn(chains().stored);
    }

    // The next write reports a failure but reaches the store; with
    // `tipUnreadable`, the read of the tip record that follows fails too, so
    // the node cannot tell where the write went.
    void landNextWrite(bool tipUnreadable) {
        control->failNth(StoreCall::Write, 1, FaultControl::kInjectedFault, FaultControl::Effect::Landed);
        if (tipUnreadable) control->failKey(StoreCall::Get, LDB_KEY_LATEST_BLOCK_INDEX, FaultControl::kInjectedFault, 1, 1);
    }

    bool add(const Block& block) {
        const StderrCapture quiet;
        return node->addBlock(block);
    }
};

struct Case {
    const char* name;
    bool tipUnreadable;
};
constexpr Case kCases[] = {{"the tip reads back", false}, {"the tip cannot be read back", true}};

TEST_F(LandedWriteTest, ABlockWhoseSaveLandedIsAcceptedOrAcceptedWhenSentAgain) {
    const Block& block = chains().next.tip();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        start();
        landNextWrite(c.tipUnreadable);
        const bool first = add(block);
        EXPECT_EQ(first, !c.tipUnreadable) << "a save found in the store counts as done";
        control->clearFaults();
        // The store holds the block and its transaction index either way;
        // sent again it must be accepted, not refused as a repeated id.
        EXPECT_TRUE(add(block));
        expectNodeFollows(chains().next);
    }
}

TEST_F(LandedWriteTest, APooledChildWhoseSaveLandedJoinsTheChain) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        start();
        pool({chains().next.tip()});
        landNextWrite(c.tipUnreadable);
        {
            const StderrCapture quiet;
            node->tryConnectOrphans();
        }
        control->clearFaults();
        if (c.tipUnreadable) {
            EXPECT_TRUE(add(chains().next.tip()));
        }
        expectNodeFollows(chains().next);
    }
}

TEST_F(LandedWriteTest, ARewindWhoseBatchLandedIsFollowedInMemory) {
    constexpr int32_t kTarget = 2;
    UTXOSet kept;
    for (int32_t h = 0; h <= kTarget; ++h) orvane::testkit::applyBlock(chains().stored.blocks()[h], kept);

    start();
    landNextWrite(false);
    bool rewound = false;
    {
        const StderrCapture quiet;
        rewound = node->rewindToBlock(kTarget, false);
    }
    control->clearFaults();
    EXPECT_TRUE(rewound);
    EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(kTarget));
    EXPECT_EQ(node->latestBlock.hash, chains().stored.blocks()[kTarget].hash);
    {
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        EXPECT_EQ(node->utxoSet, kept);
    }
    // The chain grows again from the rewound tip.
    EXPECT_TRUE(add(chains().stored.blocks()[kTarget + 1]));
    EXPECT_EQ(node->latestBlock.hash, chains().stored.blocks()[kTarget + 1].hash);
}

}  // namespace
