// Crash consistency of the chain state's writes, between "every unsynced
// write lost" and "none lost". Each write that a block acceptance, a
// reorganisation and a rewind make is taken in turn as the point where the
// machine dies (the unsynced writes before it reach the disk, it and those
// after it are lost), where the store refuses the write, and where the write
// lands but reports a failure (the process then dies with everything on
// disk). After each, a start on what the disk holds must come up on exactly
// the chain before or the chain after the operation, with memory agreeing
// with the store, and a second start must find the same; a block whose write
// reached the disk is never lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "chain/StoreKeys.h"
#include "support/fork_chains.h"
#include "support/start_log.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::branchOptions;
using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::FaultControl;
using orvane::testkit::StoreCall;

constexpr size_t kKeepAll = std::numeric_limits<size_t>::max();

// How the swept write is treated.
enum class Mode {
    LostFromHere,  // the machine dies: the writes before it are durable, it and the rest lost
    Refused,       // the store refuses it; the process dies later with all else on disk
    Landed,        // it reaches the store but reports a failure; likewise
};

const char* nameOf(Mode mode) {
    switch (mode) {
        case Mode::LostFromHere: return "lost from here";
        case Mode::Refused: return "refused";
        case Mode::Landed: return "landed but failed";
    }
    return "?";
}

// One operation: the chain stored before it, the chain it leads to, what to
// pool before it runs, and the call itself. Its first write is the one that
// moves the stored tip.
struct Operation {
    const char* name;
    ChainBuilder before;
    ChainBuilder after;
    std::vector<Block> pooled;
    std::function<void(Node&)> run;
};

std::vector<Operation> operations() {
    ChainBuilder four;
    four.addBlocks(4);
    ChainBuilder five = four;
    five.addBlock();
    ChainBuilder branch = four.branchAt(2, branchOptions("branch"));
    branch.addBlocks(4);
    const ChainBuilder two = five.branchAt(2, five.options());
    const Block next = five.tip();
    return {
        {"addBlock", four, five, {}, [next](Node& node) { (void)node.addBlock(next); }},
        {"reorganisation", four, branch, {branch.blocks().begin() + 3, branch.blocks().end()},
         [](Node& node) { node.tryConnectOrphans(); }},
        {"rewind", five, two, {}, [](Node& node) { (void)node.rewindToBlock(2, true); }},
    };
}

class CrashConsistencyTest : public orvane::test::ForkFixture {
protected:
    // A node on `operation.before` whose start-up writes are all durable,
    // with the operation's blocks pooled.
    void prepare(const Operation& operation) {
        node.reset();
        std::filesystem::remove_all(dbPath());
        control = std::make_shared<FaultControl>();
        openOn(operation.before);
        ASSERT_TRUE(node->db->write(StoreBatch{}, true).ok);  // a synced write makes all before it durable
        pool(operation.pooled);
    }

    // How many writes the operation makes when nothing fails.
    uint64_t writesOf(const Operation& operation) {
        prepare(operation);
        const uint64_t before = control->calls(StoreCall::AnyWrite);
        (void)stderrOf([&] { operation.run(*node); });
        return control->calls(StoreCall::AnyWrite) - before;
    }

    // Runs the operation with write `point` (1-based) treated as `mode`,
    // lets the process die, and starts a node on what the disk holds.
    // Returns whether that start had to repair anything.
    bool crashAndRestart(const Operation& operation, Mode mode, uint64_t point) {
        prepare(operation);
        if (mode == Mode::Refused) control->failNth(StoreCall::AnyWrite, point);
        if (mode == Mode::Landed) {
            control->failNth(StoreCall::AnyWrite, point, FaultControl::kInjectedFault, FaultControl::Effect::Landed);
        }
        (void)stderrOf([&] { operation.run(*node); });
        // Where the store kept to what it reported, memory already follows
        // it before the process dies.
        if (mode != Mode::Landed) expectMemoryOnStoredTip();
        control->crashKeepingFirst(mode == Mode::LostFromHere ? point - 1 : kKeepAll);
        (void)stderrOf([&] { node.reset(); });

        control = std::make_shared<FaultControl>();
        std::string thrown;
        const std::string log = stderrOf([&] {
            try {
                node = openNode();
            } catch (const std::exception& error) {
                thrown = error.what();
            }
        });
        EXPECT_EQ(thrown, "") << log;
        return orvane::test::startNeededRepair(log);
    }

    // The tip in memory is the one the store's tip record names, and the
    // set and supply are that tip's.
    void expectMemoryOnStoredTip() {
        SCOPED_TRACE("before the crash");
        const int32_t tip = node->latestBlock.index;
        EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(tip));
        EXPECT_EQ(stored(StoreKeys::block(tip)), node->latestBlock.toRawData());
        EXPECT_EQ(node->getTotalMined(), orvane::testkit::blockReward(1) * tip);
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        EXPECT_EQ(Node::calculateUtxoRoot(node->utxoSet), node->latestBlock.stateRoot);
    }

    // The running node and its store are on `expected`'s chain, and a second
    // start finds them there again.
    void expectOn(const ChainBuilder& expected) {
        for (int start = 1; start <= 2 && node; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            EXPECT_EQ(node->latestBlock.hash, expected.tip().hash);
            EXPECT_EQ(node->getTotalMined(), orvane::testkit::blockReward(1) * expected.height());
            {
                const std::lock_guard<std::mutex> lock(node->utxoMutex);
                EXPECT_EQ(node->utxoSet, expected.utxoSet());
            }
            EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(expected.height()));
            for (const Block& block : expected.blocks()) {
                EXPECT_EQ(stored(StoreKeys::block(block.index)), block.toRawData()) << "height " << block.index;
            }
            (void)stderrOf([&] { node.reset(); });
            node = openNodeQuietly();
        }
    }
};

TEST_F(CrashConsistencyTest, EveryWriteOfAnOperationCanBeTheLastOneStoredWithoutLosingConsistency) {
    uint64_t points = 0;
    uint64_t repairs = 0;
    for (const Operation& operation : operations()) {
        SCOPED_TRACE(operation.name);
        const uint64_t writes = writesOf(operation);
        ASSERT_GE(writes, 1u);
        for (const Mode mode : {Mode::LostFromHere, Mode::Refused, Mode::Landed}) {
            // Losing everything from one past the last write is "none lost".
            const uint64_t last = mode == Mode::LostFromHere ? writes + 1 : writes;
            for (uint64_t point = 1; point <= last; ++point) {
                SCOPED_TRACE(std::string(nameOf(mode)) + " at write " + std::to_string(point) + " of " +
                             std::to_string(writes));
                repairs += crashAndRestart(operation, mode, point) ? 1 : 0;
                ++points;
                const bool tipMoved = mode == Mode::Landed || point > 1;
                expectOn(tipMoved ? operation.after : operation.before);
                if (tipMoved && operation.after.height() < operation.before.height()) {
                    for (int32_t h = operation.after.height() + 1; h <= operation.before.height(); ++h) {
                        const Block& removed = operation.before.blocks()[h];
                        EXPECT_EQ(stored(StoreKeys::quarantinedBlock(h, removed.hash)), removed.toRawData())
                            << "a rewound block is kept in quarantine";
                    }
                }
            }
            std::cout << "[ SWEEP    ] " << operation.name << ", " << nameOf(mode) << ": " << last
                      << " write points\n";
        }
    }
    std::cout << "[ SWEEP    ] " << points << " crash points in all, " << repairs << " restarts repaired the store\n";
    EXPECT_GT(repairs, 0u) << "no crash left anything to repair";
}

}  // namespace
