// A disk that fills up while the node syncs. A write LevelDB cannot finish
// leaves a torn record in its log, and a record appended behind it is
// dropped when the log is read back at the next start; so after a failed
// write no later write may be acknowledged on that log. Each append of a
// short sync is taken in turn as the one where the disk fills (half of it
// reaches the file); the sync retries a refused block once there is room
// again, as the network's sync does. A block the node reported added must
// still be the tip after an orderly restart. Real LevelDB throughout, with
// its environment wrapped.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "chain/Node.h"
#include "chain/store/LevelDbStore.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FullDiskEnv.h"

namespace {

using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::FullDiskEnv;

constexpr int32_t kBlocks = 3;  // genesis and three more

const ChainBuilder& chain() {
    static const ChainBuilder built = [] {
        ChainBuilder blocks;
        blocks.addBlocks(kBlocks);
        return blocks;
    }();
    return built;
}

struct SyncOutcome {
    int32_t reportedTip = -1;   // the last block addBlock reported added
    int32_t restartedTip = -1;  // the tip after an orderly stop and start
    bool refused = false;       // some addBlock was refused while the disk was full
    std::string log;
};

class FullDiskTest : public ::testing::Test {
protected:
    // Syncs the chain into an empty store whose disk fills at append `point`
    // after the start (0: never) and stays full for `retriesWhileFull` more
    // offers of the refused block, stops, and starts again on what the disk holds.
    SyncOutcome syncWithDiskFullAt(uint64_t point, int retriesWhileFull = 0) {
        std::filesystem::remove_all(dbPath());
        env.makeRoom();
        SyncOutcome outcome;
        const Node::StoreOpener opener = [this](const std::string& path, std::string& error) {
            return openLevelDbStoreWithEnv(path, error, &env);
        };
        outcome.log = stderrOf([&] {
            auto node = std::make_unique<Node>(dbPath(), Node::CHAINGUARD_DISABLED, opener);
            // A store that cannot be reopened on the full disk fails reads as
            // well; the exception is a refusal to the sync, as to the network.
            const auto offer = [&](const Block& block) {
                try {
                    return node->addBlock(block);
                } catch (const std::exception&) {
                    return false;
                }
            };
            if (point > 0) env.fillAt(point);
            for (const Block& block : chain().blocks()) {
                bool added = offer(block);
                if (!added) {
                    outcome.refused = true;
                    for (int retry = 0; retry < retriesWhileFull && !added; ++retry) added = offer(block);
                    env.makeRoom();  // the space comes back; the sync asks for the block again
                    if (!added) added = offer(block);
                }
                if (!added) break;
                outcome.reportedTip = block.index;
            }
            env.makeRoom();
            node.reset();
            const Node restarted(dbPath(), Node::CHAINGUARD_DISABLED);
            outcome.restartedTip = restarted.latestBlock.index;
        });
        return outcome;
    }

    [[nodiscard]] std::string dbPath() const { return (home.path() / "orvane").string(); }

    orvane::test::TemporaryHome home;
    FullDiskEnv env;
};

TEST_F(FullDiskTest, NoBlockReportedAddedIsLostWhenTheDiskFillsAtAnyWriteOfASync) {
    const SyncOutcome clean = syncWithDiskFullAt(0);
    ASSERT_EQ(clean.reportedTip, kBlocks) << clean.log;
    ASSERT_EQ(clean.restartedTip, kBlocks) << clean.log;

    // The appends of the clean sync after the start, each one a failure point.
    std::filesystem::remove_all(dbPath());
    uint64_t appends = 0;
    (void)stderrOf([&] {
        const Node::StoreOpener opener = [this](const std::string& path, std::string& error) {
            return openLevelDbStoreWithEnv(path, error, &env);
        };
        Node node(dbPath(), Node::CHAINGUARD_DISABLED, opener);
        const uint64_t before = env.appends();
        for (const Block& block : chain().blocks()) ASSERT_TRUE(node.addBlock(block));
        appends = env.appends() - before;
    });
    ASSERT_GE(appends, 2u * (kBlocks + 1));

    // The space comes back before the next offer, or only after two more
    // offers that meet the full disk (the reopen itself cannot write then).
    uint64_t refusedPoints = 0;
    for (const int retriesWhileFull : {0, 2}) {
        for (uint64_t point = 1; point <= appends; ++point) {
            const SyncOutcome outcome = syncWithDiskFullAt(point, retriesWhileFull);
            std::cout << "[ SWEEP    ] disk full at append " << point << " of " << appends << " for "
                      << retriesWhileFull + 1 << " offer(s): reported tip " << outcome.reportedTip
                      << ", tip after restart " << outcome.restartedTip
                      << (outcome.refused ? " (a block was refused and asked for again)" : "") << "\n";
            SCOPED_TRACE("disk full at append " + std::to_string(point) + " for " +
                         std::to_string(retriesWhileFull + 1) + " offer(s)");
            refusedPoints += outcome.refused ? 1 : 0;
            EXPECT_EQ(outcome.reportedTip, kBlocks) << "the sync finishes once there is room again\n" << outcome.log;
            EXPECT_EQ(outcome.restartedTip, outcome.reportedTip) << "a block reported added was lost\n" << outcome.log;
        }
    }
    EXPECT_GT(refusedPoints, 0u) << "no full disk reached a block's write";
}

}  // namespace
