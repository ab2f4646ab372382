// A store that fails a read while the node checks, repairs or rebuilds its
// chain. The failure is the store's, not the chain's, so no block may be
// judged on it: repair, rebuild, rewind and start-up either end as if nothing
// had failed, or refuse with the stored chain and the active state exactly
// as they were, never with blocks cut off or a state replayed in part.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::FaultControl;
using orvane::testkit::StoreCall;

constexpr int32_t kTip = 6;
const std::string kFault = FaultControl::kInjectedFault;

const ChainBuilder& sixBlocks() {
    static const ChainBuilder chain = [] {
        ChainBuilder built;
        built.addBlocks(kTip);
        return built;
    }();
    return chain;
}

int64_t rewardsUpTo(int32_t height) {
    int64_t total = 0;
    for (int32_t h = 1; h <= height; ++h) total += orvane::testkit::blockReward(h);
    return total;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StoreReadFaultTest : public orvane::test::NodeFixture {
protected:
    // A fresh store holding the six-block chain, as saving its blocks left it.
    void storeChain() {
        node.reset();
        std::filesystem::remove_all(dbPath());
        control = std::make_shared<FaultControl>();
        editStore([](ChainStore& store) { orvane::testkit::writeActiveChain(store, sixBlocks().blocks()); });
    }

    // A node started up clean on that store.
    void openOnChain() {
        storeChain();
        node = openNodeQuietly();
    }

    // Memory no longer matches the tip's root: one coin is gone.
    void driftMemory() {
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        node->utxoSet.erase(node->utxoSet.begin());
        drifted = node->utxoSet;
    }

    // Every block still stored under its height, none under a quarantine
    // key, and the tip record naming block 6.
    void expectStoreUntouched(const ChainStore& store) const {
        for (const Block& block : sixBlocks().blocks()) {
            EXPECT_EQ(read(store, StoreKeys::block(block.index)), block.toRawData()) << "block " << block.index;
            EXPECT_EQ(read(store, StoreKeys::quarantinedBlock(block.index, block.hash)), "<missing>")
                << "block " << block.index;
        }
        EXPECT_EQ(read(store, LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(kTip));
    }

    // The active state is one whole state: block 6 as the tip with the
    // drifted set the test left (`unchangedAllowed`) or the chain's own set,
    // and the supply of six blocks either way.
    void expectWholeState(bool unchangedAllowed) const {
        EXPECT_EQ(node->latestBlock.hash, sixBlocks().tip().hash);
        EXPECT_EQ(node->totalMined, rewardsUpTo(kTip));
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        const bool repaired = node->utxoSet == sixBlocks().utxoSet();
        const bool unchanged = unchangedAllowed && node->utxoSet == drifted;
        EXPECT_TRUE(repaired || unchanged) << "a set of " << node->utxoSet.size() << " entries";
    }

    static std::string read(const ChainStore& store, const std::string& key) {
        std::string value;
        const StoreStatus status = store.get(key, value);
        return status.ok ? value : (status.notFound ? "<missing>" : "<error>");
    }

    std::unique_ptr<Node> node;
    UTXOSet drifted;
};

// The repair of a drifted memory on a valid chain whose block 4 the store
// cannot read: the audit must not answer "block 4 is invalid", and nothing
// may be rewound, quarantined or half rebuilt.
TEST_F(StoreReadFaultTest, AFailedReadOfABlockDuringTheRepairIsNoVerdictOnTheBlock) {
    struct Case {
        const char* name;
        uint64_t times;  // 0: every read fails
    };
    for (const Case& c : {Case{"every read of block 4 fails", 0}, Case{"one read of block 4 fails", 1}}) {
        SCOPED_TRACE(c.name);
        openOnChain();
        driftMemory();
        control->failKey(StoreCall::Get, StoreKeys::block(4), kFault, c.times);

        bool repaired = true;
        bool consistent = true;
        const std::string log = stderrOf([&] { consistent = node->repairActiveChainStateIfNeeded(&repaired); });
        EXPECT_FALSE(consistent);
        EXPECT_FALSE(repaired);
        const std::string failure = "Store read failed at block #4: DB error retrieving block: " + kFault;
        EXPECT_TRUE(contains(log, "[STATE AUDIT] " + failure + "; the stored chain cannot be judged.\n")) << log;
        EXPECT_TRUE(contains(log, "[STATE RECOVERY] The store failed a read; nothing was changed: " + failure + "\n"))
            << log;
        control->clearFaults();
        expectStoreUntouched(*node->db);
        EXPECT_EQ(node->utxoSet, drifted);
        expectWholeState(true);

        // Once the store reads again, the same repair rebuilds in place.
        (void)stderrOf([&] { consistent = node->repairActiveChainStateIfNeeded(&repaired); });
        EXPECT_TRUE(consistent);
        EXPECT_TRUE(repaired);
        expectWholeState(false);
        node.reset();
        node = openNodeQuietly();
        EXPECT_EQ(node->latestBlock.hash, sixBlocks().tip().hash) << "after a restart";
    }
}

// The same for every read the repair makes, one failure at a time.
TEST_F(StoreReadFaultTest, NoSingleFailedReadDuringARepairCutsABlockOrLeavesAStateInPart) {
    uint64_t readPoints = 0;
    for (uint64_t n = 1; n < 1000; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " of the repair fails");
        openOnChain();
        driftMemory();
        const uint64_t before = control->calls(StoreCall::Get);
        control->failNth(StoreCall::Get, n);
        bool consistent = false;
        (void)stderrOf([&] { consistent = node->repairActiveChainStateIfNeeded(); });
        const bool fired = control->calls(StoreCall::Get) - before >= n;
        control->clearFaults();
        expectStoreUntouched(*node->db);
        expectWholeState(!consistent);
        if (!fired) {
            EXPECT_TRUE(consistent) << "a repair without a failure";
            break;
        }
        ++readPoints;
    }
    EXPECT_GT(readPoints, static_cast<uint64_t>(kTip)) << "the sweep reached the replays";
    std::cout << "[ SWEEP    ] " << readPoints << " reads of a repair failed one at a time\n";
}

// A start-up whose one-time audit of the stored roots is due, with one read
// failing at a time: the start may refuse, but never by cutting the chain.
TEST_F(StoreReadFaultTest, NoSingleFailedReadDuringAStartCutsABlock) {
    uint64_t readPoints = 0;
    bool auditRefused = false;
    for (uint64_t n = 1; n < 1000; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " of the start fails");
        storeChain();
        editStore([](ChainStore& store) { ASSERT_TRUE(store.remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP).ok); });
        control->failNth(StoreCall::Get, n);
        std::string thrown;
        const std::string log = stderrOf([&] {
            try {
                node = openNode();
            } catch (const std::exception& error) {
                thrown = error.what();
            }
        });
        const bool fired = control->calls(StoreCall::Get) >= n;
        if (node) {
            expectWholeState(false);
            node.reset();
        }
        auditRefused = auditRefused || contains(thrown, "Store read failed at block #");
        editStore([&](ChainStore& store) { expectStoreUntouched(store); });
        if (!fired) {
            EXPECT_EQ(thrown, "") << log;
            break;
        }
        ++readPoints;
    }
    EXPECT_TRUE(auditRefused) << "no failure reached the audit of the stored roots";
    std::cout << "[ SWEEP    ] " << readPoints << " reads of a start failed one at a time\n";
}

// Rebuild and rewind on a store that fails a read: both read everything
// before they change anything, so a failure leaves the whole old state,
// never the first blocks of a replay under the old tip or a cut chain.
TEST_F(StoreReadFaultTest, AFailedReadLeavesTheActiveStateAndTheStoredChainWhole) {
    struct Case {
        const char* name;
        int32_t unreadable;
        std::function<void(Node&)> run;
    };
    const Case cases[] = {
        {"rebuild", 4, [](Node& n) { n.rebuildUTXOSet(); }},
        {"rewind, a block it removes", 5, [](Node& n) { EXPECT_FALSE(n.rewindToBlock(3, true)); }},
        {"rewind, a block it keeps", 2, [](Node& n) { EXPECT_FALSE(n.rewindToBlock(3, true)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openOnChain();
        control->failKey(StoreCall::Get, StoreKeys::block(c.unreadable));
        std::string thrown;
        const std::string log = stderrOf([&] {
            try {
                c.run(*node);
            } catch (const std::exception& error) {
                thrown = error.what();
            }
        });
        EXPECT_TRUE(contains(thrown + log, "Store read failed at block #" + std::to_string(c.unreadable)))
            << thrown << "\n" << log;
        control->clearFaults();
        expectStoreUntouched(*node->db);
        expectWholeState(false);
        EXPECT_EQ(node->utxoSet.size(), static_cast<size_t>(kTip));
    }
}

// A rewind reads everything it needs, the replay of the kept chain
// included, before its one write. Each of its reads failed in turn: the
// store and memory must agree afterwards, either both on the old tip,
// untouched, or both on the rewound one; never a store cut under a memory
// that could not be replayed.
TEST_F(StoreReadFaultTest, NoSingleFailedReadDuringARewindLeavesStoreAndMemoryApart) {
    constexpr int32_t kTarget = 3;
    UTXOSet kept;
    for (int32_t h = 0; h <= kTarget; ++h) orvane::testkit::applyBlock(sixBlocks().blocks()[h], kept);

    uint64_t readPoints = 0;
    bool refusedAtLeastOnce = false;
    for (uint64_t n = 1; n < 1000; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " of the rewind fails");
        openOnChain();
        const uint64_t before = control->calls(StoreCall::Get);
        control->failNth(StoreCall::Get, n);
        std::string thrown;
        const std::string log = stderrOf([&] {
            try {
                (void)node->rewindToBlock(kTarget, false);
            } catch (const std::exception& error) {
                thrown = error.what();
            }
        });
        const bool fired = control->calls(StoreCall::Get) - before >= n;
        control->clearFaults();
        if (read(*node->db, LDB_KEY_LATEST_BLOCK_INDEX) == std::to_string(kTip)) {
            refusedAtLeastOnce = true;
            expectStoreUntouched(*node->db);
            expectWholeState(false);
        } else {
            EXPECT_EQ(read(*node->db, LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(kTarget)) << thrown << log;
            EXPECT_EQ(node->latestBlock.hash, sixBlocks().blocks()[kTarget].hash) << thrown << log;
            EXPECT_EQ(node->totalMined, rewardsUpTo(kTarget));
            const std::lock_guard<std::mutex> lock(node->utxoMutex);
            EXPECT_EQ(node->utxoSet, kept);
        }
        if (!fired) {
            EXPECT_EQ(thrown, "") << log;
            break;
        }
        ++readPoints;
    }
    EXPECT_TRUE(refusedAtLeastOnce);
    EXPECT_GT(readPoints, static_cast<uint64_t>(2 * kTarget)) << "the sweep reached the replay";
    std::cout << "[ SWEEP    ] " << readPoints << " reads of a rewind failed one at a time\n";
}

}  // namespace
