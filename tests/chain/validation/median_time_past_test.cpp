// The median time past from the recent headers of the active chain: a block
// on the tip reads no stored block for it, and every value equals the one
// the stored blocks give, after new blocks, reorganisations both ways, a
// rewind, a restart, and for a side branch judged with its own blocks.
// Branches carry other block spacings than the chain they compete with, so
// a header left over from the other branch changes the median.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chain/ChainHelpers.h"
#include "chain/store/StoreKeys.h"
#include "support/fork_chains.h"
#include "testkit/ChainBuilder.h"
#include "testkit/RetargetRule.h"

namespace {

using orvane::test::StderrCapture;
using orvane::testkit::ChainBuilder;

// The median as the stored blocks give it, each read whole from the store.
int64_t medianOfStoredBlocks(const Node& node, int height, const std::map<int, Block>* overrides) {
    std::vector<int64_t> times;
    for (int h = std::max(0, height - 10); h <= height; ++h) {
        const auto it = overrides != nullptr ? overrides->find(h) : std::map<int, Block>::const_iterator{};
        times.push_back(overrides != nullptr && it != overrides->end() ? it->second.timestamp
                                                                       : node.getBlockByIndex(h).timestamp);
    }
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

ChainBuilder::Options spaced(const std::string& tag, int64_t spacing) {
    ChainBuilder::Options options;
    options.tag = tag;
    options.spacing = spacing;
    return options;
}

class MedianTimePastTest : public orvane::test::ForkFixture {
protected:
    // Offers each block through the node's door, as a peer's connection
    // does, fork resolution included.
    void deliver(const std::vector<Block>& blocks) {
        const StderrCapture quiet;
        for (const Block& block : blocks) {
            if (node->addBlockReporting(block) == Node::AddOutcome::Parked) node->tryConnectOrphans();
        }
    }

    // Reads of the stored blocks at heights 0 .. top so far.
    [[nodiscard]] uint64_t blockReads(int top) const {
        uint64_t reads = 0;
        for (int h = 0; h <= top; ++h) reads += control->readsOf(StoreKeys::block(h));
        return reads;
    }

    // The node's median at every height of its chain (and of the overrides)
    // equals the stored blocks' one, and its tip is `expected`'s.
    void expectStoredMedians(const ChainBuilder& expected, const std::map<int, Block>* overrides = nullptr) {
        ASSERT_EQ(node->latestBlock.hash, expected.tip().hash);
        const int top = overrides != nullptr && !overrides->empty()
                            ? std::max(overrides->rbegin()->first, expected.height())
                            : expected.height();
        for (int h = -1; h <= top; ++h) {
            EXPECT_EQ(ChainHelpers::medianTimePast(node.get(), h, overrides), medianOfStoredBlocks(*node, h, overrides))
                << "height " << h;
        }
    }
};

// A block on the tip costs no stored-block read for its median time past:
// the first block after an open reads the 10 blocks below the tip once (the
// tip itself is in memory), and each later block reads none.
TEST_F(MedianTimePastTest, ABlockOnTheTipReadsNoStoredBlockForItsMedianTimePast) {
    ChainBuilder chain;
    chain.addBlocks(20);
    ChainBuilder ahead = chain;
    ahead.addBlocks(4);
    editStore([&](ChainStore& store) { orvane::testkit::writeActiveChain(store, chain.blocks()); });
    node = openNodeQuietly();

    std::vector<uint64_t> reads;
    for (int h = 21; h <= 24; ++h) {
        const uint64_t before = blockReads(h - 1);
        deliver({ahead.blocks()[h]});
        ASSERT_EQ(node->latestBlock.hash, ahead.blocks()[h].hash);
        reads.push_back(blockReads(h - 1) - before);
    }
    EXPECT_EQ(reads, (std::vector<uint64_t>{10, 0, 0, 0}));
}

// A read the store fails while the headers are filled passes through as it
// always did, and leaves nothing held for that height: asked again, the node
// reads the block and answers as the store does.
TEST_F(MedianTimePastTest, AFailedReadWhileFillingPassesThroughAndLeavesNothingHeld) {
    ChainBuilder chain;
    chain.addBlocks(20);
    editStore([&](ChainStore& store) { orvane::testkit::writeActiveChain(store, chain.blocks()); });
    node = openNodeQuietly();

    const uint64_t aboveBefore = control->readsOf(StoreKeys::block(16));
    control->failKey(orvane::testkit::StoreCall::Get, StoreKeys::block(15),
                     orvane::testkit::FaultControl::kInjectedFault, 1);
    {
        const StderrCapture quiet;
        EXPECT_THROW((void)ChainHelpers::medianTimePast(node.get(), 20, nullptr), StoreReadError);
    }
    EXPECT_EQ(control->readsOf(StoreKeys::block(16)), aboveBefore) << "nothing is read past the failure";
    const uint64_t before = control->readsOf(StoreKeys::block(15));
    EXPECT_EQ(ChainHelpers::medianTimePast(node.get(), 20, nullptr),
              orvane::testkit::medianTimePast(chain.blocks(), 20));
    EXPECT_EQ(control->readsOf(StoreKeys::block(15)), before + 1) << "the failed height is read again";
    expectStoredMedians(chain);
}

// One table of chain histories; after each step the medians of the whole
// chain are those of the stored blocks.
TEST_F(MedianTimePastTest, MediansEqualTheStoredBlocksAcrossEveryChangeOfTheChain) {
    ChainBuilder main;
    main.addBlocks(30);
    const ChainBuilder rival = [&] {
        ChainBuilder b = main.branchAt(20, spaced("rival", 150));
        b.addBlocks(13);  // 33: more work than main's 30
        return b;
    }();
    const ChainBuilder longMain = [&] {
        ChainBuilder b = main;
        b.addBlocks(6);  // 36: more work than rival's 33
        return b;
    }();
    const ChainBuilder afterRewind = [&] {
        ChainBuilder b = main.branchAt(24, spaced("rewound", 900));
        b.addBlocks(5);
        return b;
    }();

    const ChainBuilder upTo24 = main.branchAt(24, {});

    using Step = std::function<void()>;
    const struct {
        const char* name;
        std::vector<std::pair<Step, const ChainBuilder*>> steps;  // each followed by a check against its chain
    } scenarios[] = {
        {"blocks connected one by one", {{[&] { deliver(slice(main, 13, 30)); }, &main}}},
        {"reorganisation to a rival branch and back",
         {{[&] { deliver(slice(main, 13, 30)); }, &main},
          {[&] { deliver(slice(rival, 21, 33)); }, &rival},
          {[&] { deliver(slice(longMain, 21, 36)); }, &longMain}}},
        {"rewind, then other blocks on the kept chain",
         {{[&] { deliver(slice(main, 13, 30)); }, &main},
          {[&] {
               const StderrCapture quiet;
               ASSERT_TRUE(node->rewindToBlock(24, false));
           },
           &upTo24},
          {[&] { deliver(slice(afterRewind, 25, 29)); }, &afterRewind}}},
        {"restart with nothing in memory",
         {{[&] { deliver(slice(main, 13, 24)); }, &upTo24},
          {[&] {
               node.reset();
               node = openNodeQuietly();
           },
           &upTo24},
          {[&] { deliver(slice(main, 25, 30)); }, &main}}},
    };

    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        node.reset();
        std::filesystem::remove_all(dbPath());
        openOn(main.branchAt(12, {}));
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& [step, expected] = scenario.steps[i];
            step();
            expectStoredMedians(*expected);
        }
    }
}

// A block of a side branch is judged against its own blocks above the fork
// and the active chain's below it, the same values the store gives.
TEST_F(MedianTimePastTest, ASideBranchTakesItsOwnBlocksAboveTheForkAndTheActiveOnesBelow) {
    ChainBuilder main;
    main.addBlocks(30);
    ChainBuilder side = main.branchAt(20, spaced("side", 150));
    side.addBlocks(13);
    openOn(main.branchAt(12, {}));
    deliver(slice(main, 13, 30));

    std::map<int, Block> overrides;
    for (int h = 21; h <= side.height(); ++h) overrides.emplace(h, side.blocks()[h]);
    expectStoredMedians(main, &overrides);
    for (int h = 21; h <= side.height(); ++h) {
        EXPECT_EQ(ChainHelpers::medianTimePast(node.get(), h, &overrides),
                  orvane::testkit::medianTimePast(side.blocks(), h))
            << "height " << h;
    }
}

}  // namespace
