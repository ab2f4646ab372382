// State recovery on stored chains with planted damage: the UTXO rebuild, the
// repair that rebuilds in place or cuts off a bad suffix, and the rewind with
// its quarantine keys; and, with the store failing a write or losing what was
// not synced, that memory and store never end up telling different stories.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "chain/StoreKeys.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::FaultControl;
using orvane::testkit::StoreCall;

// Compared in full with what() both by the test of a refused rebuild and by restoreDerivedState. A
// change of wording in the node therefore also makes restoreDerivedState rethrow, and tests that
// plant a bad tip root stop before they reach their own checks.
const std::string kMismatch = "Stored chain UTXO state root mismatch; automatic reset is forbidden";
// Stamped into bad blocks by chainWithBadSuffix. The quarantine test also searches the repair log
// for it as the stored root.
const std::string kWrongRoot(64, 'f');

// Counts from height 1, so genesis adds nothing: rewardsUpTo(0) is 0, and rewardsUpTo(3) is the
// sum of the rewards of blocks 1, 2 and 3.
int64_t rewardsUpTo(int32_t height) {
    int64_t total = 0;
    for (int32_t h = 1; h <= height; ++h) total += orvane::testkit::blockReward(h);
    return total;
}

// The records block saving writes for an active block.
void writeBlock(ChainStore& store, const Block& block) {
    const std::string height = std::to_string(block.index);
    StoreBatch batch;
    batch.put(StoreKeys::block(block.index), block.toRawData());
    batch.put(StoreKeys::blockHash(block.hash), height);
    // A put on an existing key replaces its value, so an id that occurs in two blocks ends up
    // naming the block written last. The rewind test with a repeated coinbase depends on this.
    for (const Transaction& tx : block.transactions) batch.put(StoreKeys::txIndex(tx.id), height);
    // ASSERT_ macros return from the function they stand in, which therefore has to return void.
    // The same holds for writeChain.
    ASSERT_TRUE(store.write(batch).ok);
}

// Blocks 0 .. tip of `blocks` as the active chain, with the tip record, the
// supply and the three tip markers naming the tip.
void writeChain(ChainStore& store, const std::vector<Block>& blocks) {
    // Ascending order matters when a transaction id repeats: the higher block must be written last
    // to own the index. `blocks` must hold at least genesis, as the tip is taken from its back.
    for (const Block& block : blocks) writeBlock(store, block);
    const Block& tip = blocks.back();
    StoreBatch batch;
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(tip.index));
    batch.put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(rewardsUpTo(tip.index)));
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, tip.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, tip.hash);
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, tip.hash);
    ASSERT_TRUE(store.write(batch).ok);
}

// A chain of `length` blocks above genesis whose blocks from `firstBad` on
// commit to a wrong state root (0: none).
ChainBuilder chainWithBadSuffix(int length, int firstBad) {
    // With length 6 and firstBad 4, blocks 1 to 3 are added as the builder makes them and blocks 4
    // to 6 get the wrong root, so block 3 is the last one a repair can keep.
    ChainBuilder chain;
    for (int h = 1; h <= length; ++h) {
        if (firstBad == 0 || h < firstBad) {
            chain.addBlock();
            continue;
        }
        Block block = chain.makeNextBlock();
        block.stateRoot = kWrongRoot;
        // Mining has to follow the change of root, so that the work is done on the block as it
        // will be stored. The next round then builds on this appended block, which keeps the bad
        // suffix linked.
        orvane::testkit::mineBlock(block);
        chain.append(block);
    }
    return chain;
}

// The UTXO set after block `height` of a coinbase-only chain.
UTXOSet setAt(const ChainBuilder& chain, int32_t height) {
    // Works out the expected set from the builder's blocks without asking the node, so a fault in
    // the node's replay cannot hide in the expectation. Height doubles as the index into blocks(),
    // with genesis at 0. Spends are not applied, hence the limit to coinbase-only chains.
    UTXOSet set;
    for (int32_t h = 0; h <= height; ++h) orvane::testkit::applyCoinbase(chain.blocks()[h], set);
    return set;
}

// What a start-up derives from the store: the supply, then the cached
// snapshot or, failing it, a replay (a stored chain whose replay misses
// its own tip's root is left for the start-up's audit).
void restoreDerivedState(Node& node) {
    node.loadTotalMinedSupply();
    // A snapshot that loads ends the work here, and the supply stays as just read from the store.
    // Otherwise the rebuild below recomputes both the set and the supply.
    if (node.loadUTXOSet()) return;
    try {
        node.rebuildUTXOSet();
    } catch (const std::runtime_error& error) {
        // Swallowing the mismatch leaves the replayed set in memory beside a tip whose root it
        // does not match, which is the very state the repair tests start from. Any other runtime
        // error is passed on, so that a broken set-up does not look like planted damage.
        if (error.what() != kMismatch) throw;
    }
}

// Plants `blocks` as the active chain under an open node, as a store left
// by an earlier run holds it, without the audits a start-up would run on it.
void plantChain(Node& node, const std::vector<Block>& blocks) {
    writeChain(*node.db, blocks);
    // The open node has already read its tip from the store, so the new one must be set by hand.
    // It has to happen before the derived state is restored, because the replay is checked against
    // this tip's root.
    node.latestBlock = blocks.back();
    (void)stderrOf([&] { restoreDerivedState(node); });
}

// Holds one node per test and offers two ways to put a chain under it. openOn fills the store
// first, so the node's start-up sees the chain; openThenPlant starts on what is there and slips
// the chain in afterwards. Tests that need damage to survive until the call under test use the
// second.
class StateRecoveryTest : public orvane::test::NodeFixture {
protected:
    void openOn(const std::vector<Block>& blocks) {
        // The chain goes in while no node has the store open, since LevelDB lets a database be
        // opened once at a time. A test that already has a node must reset it before calling this.
        editStore([&](ChainStore& store) { writeChain(store, blocks); });
        node = openNodeQuietly();
        (void)stderrOf([&] { restoreDerivedState(*node); });
    }

    // A start-up repairs damage it finds in the stored chain; the damage the
    // repair operations themselves are tested on is planted after it.
    void openThenPlant(const std::vector<Block>& blocks) {
        node = openNodeQuietly();
        plantChain(*node, blocks);
    }

    // Needs an open node. A failed read gives a different word from an absent key, so a check for
    // "<missing>" cannot pass because of a store error.
    std::string stored(const std::string& key) const {
        std::string value;
        const StoreStatus status = node->db->get(key, value);
        return status.ok ? value : (status.notFound ? "<missing>" : "<error>");
    }

    std::unique_ptr<Node> node;
};

// ---- Rebuild --------------------------------------------------------------------

TEST_F(StateRecoveryTest, TheRebuildReplaysTheActiveChainButNoStoredBlockAboveIt) {
    ChainBuilder chain;
    chain.addBlocks(25);
    // Blocks of another branch stored above the tip: the start-up leaves
    // them in the store because they do not extend it.
    ChainBuilder other = chain.branchAt(23, {.tag = "other"});
    // The branch leaves the chain after block 23, so its four blocks have heights 24 to 27. Only
    // 26 and 27 are stored, both above the tip at 25, and there they collide with no block of the
    // active chain.
    other.addBlocks(4);
    editStore([&](ChainStore& store) {
        writeBlock(store, other.blocks()[26]);
        writeBlock(store, other.blocks()[27]);
    });
    openOn(chain.blocks());
    ASSERT_EQ(node->latestBlock.index, 25);

    std::string log;
    EXPECT_NO_THROW(log = stderrOf([&] { node->rebuildUTXOSet(); }));
    const size_t start = log.find("[INFO Node] Rebuilding UTXO set from blockchain history...\n");
    const size_t done = log.find("[INFO Node] UTXO set rebuilt successfully. Current size: 25, Total mined: 250 ORV.\n");
    // find gives npos, the largest size_t, for a line that is absent. A missing start line thus
    // fails the first comparison, and a missing end line fails the second.
    EXPECT_TRUE(start < done && done != std::string::npos) << log;
    // If the replay had run on into blocks 26 and 27, their coinbases would show up here as extra
    // entries and in the supply as two further rewards.
    EXPECT_EQ(node->utxoSet, chain.utxoSet());
    EXPECT_EQ(node->totalMined, rewardsUpTo(25));
}

TEST_F(StateRecoveryTest, TheRebuildOfAnEmptyChainEmptiesTheState) {
    node = openNodeQuietly();
    // Leftovers with no stored block behind them. Without them the set and supply could be empty
    // at the end just because they were empty at the start.
    node->utxoSet = setAt(chainWithBadSuffix(2, 0), 2);
    node->totalMined = 7;
    EXPECT_EQ(stderrOf([&] { node->rebuildUTXOSet(); }),
              "[INFO Node] Chain is empty. No UTXO set rebuilding is needed.\n");
    EXPECT_TRUE(node->utxoSet.empty());
    EXPECT_EQ(node->totalMined, 0);
}

TEST_F(StateRecoveryTest, TheRebuildRefusesAReplayThatMissesTheTipRootAndKeepsWhatItReplayed) {
    // Each case damages a chain of six blocks in one way and says how far the replay gets. With
    // wrong roots from block 5 the replay still runs to block 6, so a wrong root below the tip
    // does not stop it and the refusal comes at the end. With block 4 gone it stops after block 3.
    struct Case {
        const char* name;
        int firstBad;
        int32_t missingBlock;  // -1: none
        int32_t replayedUpTo;
    };
    const Case cases[] = {
        {"wrong root in the last blocks", 5, -1, 6},
        {"stored block missing", 0, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node must let go of the store before its directory is deleted. Each case then starts
        // from an empty database, with no records of the case before.
        node.reset();
        std::filesystem::remove_all(dbPath());
        const ChainBuilder chain = chainWithBadSuffix(6, c.firstBad);
        openThenPlant(chain.blocks());
        if (c.missingBlock >= 0) {
            // Removed after planting, when memory already holds the state of all six blocks.
            // Finding block 3's state afterwards shows that the rebuild started afresh and did not
            // add to or keep the old set.
            ASSERT_TRUE(node->db->remove(StoreKeys::block(c.missingBlock)).ok);
        }

        try {
            (void)stderrOf([&] { node->rebuildUTXOSet(); });
            ADD_FAILURE() << "no mismatch";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), kMismatch);
        }
        // The exception does not roll memory back: set and supply both stay at the last block
        // replayed, and they agree with each other.
        EXPECT_EQ(node->utxoSet, setAt(chain, c.replayedUpTo));
        EXPECT_EQ(node->totalMined, rewardsUpTo(c.replayedUpTo));
    }
}

// ---- Rewind ---------------------------------------------------------------------

TEST_F(StateRecoveryTest, ARewindOutsideTheChainChangesNothing) {
    const ChainBuilder chain = chainWithBadSuffix(3, 0);
    openOn(chain.blocks());
    // The values just outside the allowed range for a tip at 3. Target -1 is valid and empties the
    // chain, so -2 is the first one too low; 4 is the first above the tip.
    for (const int32_t target : {-2, 4}) {
        // Counts all three kinds of modifying call, so the check below catches a write even if it
        // would leave the same values in the store.
        const uint64_t writes = control->calls(StoreCall::Write) + control->calls(StoreCall::Put) +
                                control->calls(StoreCall::Remove);
        std::string log;
        bool rewound = true;
        log = stderrOf([&] { rewound = node->rewindToBlock(target, true); });
        EXPECT_FALSE(rewound) << target;
        EXPECT_EQ(log, "[ERROR Node] Invalid index for rewind: " + std::to_string(target) + "\n");
        EXPECT_EQ(control->calls(StoreCall::Write) + control->calls(StoreCall::Put) + control->calls(StoreCall::Remove),
                  writes);
        EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
    }
}

TEST_F(StateRecoveryTest, ARewindCutsTheChainAndKeepsTheRemovedBlocksOnlyWhenAskedTo) {
    // Both modes must remove the same records and leave the same state; the copies under the
    // quarantine keys are the one difference. The chain has no damage, which shows that the rewind
    // does not depend on finding any.
    for (const bool quarantine : {true, false}) {
        SCOPED_TRACE(quarantine ? "quarantine" : "delete");
        node.reset();
        std::filesystem::remove_all(dbPath());
        const ChainBuilder chain = chainWithBadSuffix(6, 0);
        openOn(chain.blocks());

        bool rewound = false;
        (void)stderrOf([&] { rewound = node->rewindToBlock(3, quarantine); });
        ASSERT_TRUE(rewound);

        for (int32_t h = 0; h <= 6; ++h) {
            const Block& block = chain.blocks()[h];
            const bool kept = h <= 3;
            // Blocks 0 to 3 must keep their block, hash and transaction records, and blocks 4 to 6
            // must lose all three. A hash or transaction entry left behind would point at a height
            // with no block.
            EXPECT_EQ(stored(StoreKeys::block(h)) != "<missing>", kept) << h;
            EXPECT_EQ(stored(StoreKeys::blockHash(block.hash)) != "<missing>", kept) << h;
            EXPECT_EQ(stored(StoreKeys::txIndex(block.transactions[0].id)) != "<missing>", kept) << h;
            const std::string quarantined = stored(StoreKeys::quarantinedBlock(h, block.hash));
            // The key combines height and hash, and the value is the block's raw data unchanged.
            // Kept blocks must have no such copy even in quarantine mode.
            EXPECT_EQ(quarantined, quarantine && !kept ? block.toRawData() : "<missing>") << h;
        }
        const Block& newTip = chain.blocks()[3];
        EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), "3");
        EXPECT_EQ(stored(LDB_KEY_BLOCK_HASH_INDEXED_TIP), newTip.hash);
        EXPECT_EQ(stored(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP), newTip.hash);
        // Unlike the two markers above, this one is removed and not moved down to the new tip.
        EXPECT_EQ(stored(LDB_KEY_VALIDATED_POWORV_TIP), "<missing>");
        EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), std::to_string(rewardsUpTo(3)));
        UTXOSet cached;
        Node::UtxoSnapshotInfo info;
        // The snapshot is parsed from the store, not taken from the node, so the checks that
        // follow cover what the next start would load: it must be anchored at block 3 and equal
        // the set in memory.
        ASSERT_TRUE(Node::parseUtxoSnapshot(stored(LDB_KEY_LOCAL_UTXO_SNAPSHOT), cached, info));
        EXPECT_EQ(info.blockHash, newTip.hash);

        EXPECT_EQ(node->latestBlock.toRawData(), newTip.toRawData());
        EXPECT_EQ(node->utxoSet, setAt(chain, 3));
        EXPECT_EQ(cached, node->utxoSet);
        EXPECT_EQ(node->totalMined, rewardsUpTo(3));
    }
}

TEST_F(StateRecoveryTest, ARewindToTheTipDeletesNothingButResetsTheMarkers) {
    const ChainBuilder chain = chainWithBadSuffix(4, 0);
    openOn(chain.blocks());
    // Plants a wrong tip record, so that finding "4" afterwards proves the rewind wrote it even
    // though no block had to go.
    ASSERT_TRUE(node->db->put(LDB_KEY_LATEST_BLOCK_INDEX, "stale").ok);
    bool rewound = false;
    (void)stderrOf([&] { rewound = node->rewindToBlock(4, true); });
    ASSERT_TRUE(rewound);
    EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), "4");
    EXPECT_EQ(stored(LDB_KEY_VALIDATED_POWORV_TIP), "<missing>");
    EXPECT_EQ(stored(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP), chain.tip().hash);
    EXPECT_EQ(stored(StoreKeys::block(4)), chain.tip().toRawData());
    EXPECT_EQ(stored(StoreKeys::quarantinedBlock(4, chain.tip().hash)), "<missing>");
    EXPECT_EQ(node->utxoSet, chain.utxoSet());
}

TEST_F(StateRecoveryTest, ARewindToNothingQuarantinesEveryBlockFromTheTopDown) {
    const ChainBuilder chain = chainWithBadSuffix(2, 0);
    openOn(chain.blocks());
    bool rewound = false;
    // Target -1 lies below genesis, so block 0 is removed too.
    const std::string log = stderrOf([&] { rewound = node->rewindToBlock(-1, true); });
    ASSERT_TRUE(rewound);
    const size_t two = log.find("[DEBUG rewindToBlock] Marked block 2 and its 1 tx indexes for deletion.\n");
    const size_t one = log.find("[DEBUG rewindToBlock] Marked block 1 and its 1 tx indexes for deletion.\n");
    const size_t zero = log.find("[DEBUG rewindToBlock] Marked block 0 and its 1 tx indexes for deletion.\n");
    // The chain of comparisons, with the npos check at its end, requires all three lines and the
    // order 2, 1, 0.
    EXPECT_TRUE(two < one && one < zero && zero != std::string::npos) << log;

    for (int32_t h = 0; h <= 2; ++h) {
        EXPECT_EQ(stored(StoreKeys::quarantinedBlock(h, chain.blocks()[h].hash)), chain.blocks()[h].toRawData());
        EXPECT_EQ(stored(StoreKeys::block(h)), "<missing>");
    }
    // The record stays and holds -1 for an empty chain, whereas the tip markers are deleted
    // because there is no block left for them to name.
    EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), "-1");
    for (const std::string& marker :
         {LDB_KEY_BLOCK_HASH_INDEXED_TIP, LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, LDB_KEY_VALIDATED_POWORV_TIP}) {
        EXPECT_EQ(stored(marker), "<missing>") << marker;
    }
    EXPECT_EQ(node->latestBlock.index, -1);
    EXPECT_TRUE(node->utxoSet.empty());
    EXPECT_EQ(node->totalMined, 0);

    // The first node has to be closed before another can open the same store. The new one knows
    // only what was written, so it shows that the emptied chain was stored and not just set in
    // memory.
    node.reset();
    node = openNodeQuietly();
    EXPECT_EQ(node->latestBlock.index, -1) << "the store agrees after a restart";
}

TEST_F(StateRecoveryTest, ARewindKeepsTheTransactionIndexThatAKeptBlockStillHolds) {
    const ChainBuilder chain = chainWithBadSuffix(4, 0);
    // Block 5 repeats block 2's coinbase: the index of that id names block 5
    // now, as saving block 5 left it.
    Block repeat = chain.makeNextBlock();
    // Appended behind the block's own coinbase: transactions[0] has an id of its own and
    // transactions[1] the repeated one. The rewind has to treat the two differently, deleting the
    // first index and handing the second back to block 2.
    repeat.transactions.push_back(chain.blocks()[2].transactions[0]);
    std::vector<Block> blocks = chain.blocks();
    blocks.push_back(repeat);
    openThenPlant(blocks);
    const std::string repeatedId = chain.blocks()[2].transactions[0].id;
    // Checks the starting point: if the index did not name block 5 here, finding "2" after the
    // rewind would prove nothing.
    ASSERT_EQ(stored(StoreKeys::txIndex(repeatedId)), "5");

    bool rewound = false;
    (void)stderrOf([&] { rewound = node->rewindToBlock(4, false); });
    ASSERT_TRUE(rewound);
    EXPECT_EQ(stored(StoreKeys::txIndex(repeatedId)), "2");
    // Looks the id up through the node as well, since an index entry is of use only if it leads to
    // a block that is still stored.
    EXPECT_EQ(node->getBlockByTxId(repeatedId).hash, chain.blocks()[2].hash);
    EXPECT_EQ(stored(StoreKeys::txIndex(repeat.transactions[0].id)), "<missing>");
}

TEST_F(StateRecoveryTest, ARewindSkipsAMissingBlockAndRefusesAnUnreadableTarget) {
    const ChainBuilder chain = chainWithBadSuffix(6, 0);
    openOn(chain.blocks());

    // The target itself cannot be read, so the rewind has no block to anchor the new tip at. It
    // must give up before its batch is written, or the chain would be cut with no readable block
    // on top.
    control->failKey(StoreCall::Get, StoreKeys::block(2));
    bool rewound = true;
    std::string log = stderrOf([&] { rewound = node->rewindToBlock(2, true); });
    EXPECT_FALSE(rewound);
    // rfind with position 0 finds a match only at the very start, so this requires the log to
    // begin with the line.
    EXPECT_EQ(log.rfind("[INFO Node] Rewinding blockchain from index 6 to index 2.\n", 0), 0u);
    EXPECT_NE(log.find("[FATAL ERROR Node] Cannot anchor block-hash index after rewind: DB error retrieving block: " +
                       std::string(FaultControl::kInjectedFault) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(stored(StoreKeys::block(6)), chain.tip().toRawData()) << "nothing written";
    EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
    // The second half reads block 2 again and would fail the same way with the fault still set.
    control->clearFaults();

    // Makes a hole inside the range to be removed. The walk from 6 down to 3 must pass it and
    // still delete the rest, so one lost block cannot block a rewind.
    ASSERT_TRUE(node->db->remove(StoreKeys::block(5)).ok);
    log = stderrOf([&] { rewound = node->rewindToBlock(2, true); });
    EXPECT_TRUE(rewound);
    EXPECT_NE(log.find("[WARN Node] Could not find block 5 during rewind to delete. It might already be gone. "
                       "Block not found: 5\n"),
              std::string::npos);
    EXPECT_EQ(stored(StoreKeys::block(6)), "<missing>");
    // The key of this entry contains the block's hash, which the rewind cannot get from a block
    // that is gone.
    EXPECT_EQ(stored(StoreKeys::blockHash(chain.blocks()[5].hash)), "5") << "left for the hash lookup to refuse";
    EXPECT_EQ(node->latestBlock.hash, chain.blocks()[2].hash);
}

// ---- Repair -----------------------------------------------------------------------

TEST_F(StateRecoveryTest, ARepairOfAConsistentOrEmptyStateChangesNothing) {
    node = openNodeQuietly();
    // Starts as true so that the check for false shows the call itself writes the flag, including
    // on an empty chain.
    bool repaired = true;
    EXPECT_TRUE(node->repairActiveChainStateIfNeeded(&repaired));
    EXPECT_FALSE(repaired);

    node.reset();
    openOn(chainWithBadSuffix(3, 0).blocks());
    const uint64_t writes = control->calls(StoreCall::Write) + control->calls(StoreCall::Put);
    repaired = true;
    // An empty log and unchanged write counts are both asked for: a repair that rebuilt an already
    // correct state would end with the same values and go unnoticed otherwise.
    EXPECT_EQ(stderrOf([&] { EXPECT_TRUE(node->repairActiveChainStateIfNeeded(&repaired)); }), "");
    EXPECT_FALSE(repaired);
    EXPECT_EQ(control->calls(StoreCall::Write) + control->calls(StoreCall::Put), writes);
}

TEST_F(StateRecoveryTest, AMissingUtxoInMemoryIsRebuiltInPlace) {
    const ChainBuilder chain = chainWithBadSuffix(5, 0);
    openOn(chain.blocks());
    // Taken out so that its presence at the end can come only from the repair.
    ASSERT_TRUE(node->db->remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP).ok);
    // Damages memory alone. The five stored blocks and their roots stay correct, so the repair has
    // no reason to shorten the chain and the tip must still be block 5 afterwards.
    node->utxoSet.erase(node->utxoSet.begin());

    bool repaired = false;
    bool consistent = false;
    const std::string log = stderrOf([&] { consistent = node->repairActiveChainStateIfNeeded(&repaired); });
    EXPECT_TRUE(consistent);
    EXPECT_TRUE(repaired);
    EXPECT_NE(log.find("[STATE RECOVERY] Stored chain is valid; rebuilding the derived UTXO state in place.\n"),
              std::string::npos);
    EXPECT_NE(log.find("[STATE RECOVERY] Active state repaired at block #5. Synchronization and mining may continue "
                       "automatically.\n"),
              std::string::npos);
    EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
    EXPECT_EQ(node->utxoSet, chain.utxoSet());
    EXPECT_EQ(stored(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP), chain.tip().hash);
}

TEST_F(StateRecoveryTest, ABadSuffixIsQuarantinedAndTheChainEndsBelowIt) {
    const ChainBuilder chain = chainWithBadSuffix(6, 4);
    openThenPlant(chain.blocks());

    bool repaired = false;
    bool consistent = false;
    // Memory holds the replay of all six blocks, which cannot match the wrong root of block 6. The
    // stored chain fails as well, so the repair has to find the last block whose root holds, here
    // 3, and remove everything from 4 up.
    const std::string log = stderrOf([&] { consistent = node->repairActiveChainStateIfNeeded(&repaired); });
    EXPECT_TRUE(consistent);
    EXPECT_TRUE(repaired);
    // The text stops at "memory=" because the root calculated from memory is not worked out in
    // this test.
    EXPECT_NE(log.find("[STATE RECOVERY] Active UTXO state does not match block #6. Stored=" + kWrongRoot +
                       ", memory="),
              std::string::npos);
    EXPECT_NE(log.find("[STATE RECOVERY] Quarantining invalid suffix from block #4 and rewinding to valid block #3.\n"),
              std::string::npos);
    EXPECT_EQ(node->latestBlock.hash, chain.blocks()[3].hash);
    EXPECT_EQ(node->utxoSet, setAt(chain, 3));
    for (int32_t h = 4; h <= 6; ++h) {
        EXPECT_EQ(stored(StoreKeys::quarantinedBlock(h, chain.blocks()[h].hash)), chain.blocks()[h].toRawData());
    }
}

// The export behind the cache repairs first; when that rewinds, the line
// must name the block the saved snapshot is anchored at, not the old tip.
TEST_F(StateRecoveryTest, ASnapshotSavedAfterARewindingRepairNamesItsOwnBlock) {
    const ChainBuilder chain = chainWithBadSuffix(6, 4);
    openThenPlant(chain.blocks());

    const std::string log = stderrOf([&] { node->saveUTXOSet(); });
    ASSERT_NE(log.find("[STATE RECOVERY] Quarantining invalid suffix from block #4"), std::string::npos) << log;
    const std::string saved = "[UTXO CACHE] Saved authenticated state for block #";
    // The line may be logged more than once, so the last one is taken and cut at its line end.
    // Requiring that no line names block 6 then covers the earlier ones. The three entries are the
    // coinbases of blocks 1 to 3.
    const size_t last = log.rfind(saved);
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_EQ(log.substr(last, log.find('\n', last) - last), saved + "3 (3 entries).") << log;
    EXPECT_EQ(log.find(saved + "6"), std::string::npos) << log;
}

// ---- Store faults ---------------------------------------------------------------

// Passes every call to the node's store; while `durable` is above 0 each
// write is synced and counts it down, so a crash afterwards keeps exactly
// the writes made until then.
class SyncingStore final : public ChainStore {
public:
    // Takes ownership of the store it wraps but shares the counter, so a test can still change the
    // count after the node has taken the store.
    SyncingStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<std::atomic<int64_t>> durable)
        : inner_(std::move(inner)), durable_(std::move(durable)) {}

    StoreStatus get(std::string_view key, std::string& value) const override { return inner_->get(key, value); }
    StoreStatus put(std::string_view key, std::string_view value, bool sync) override {
        // The order of the operands matters: a write that already asks for sync short-circuits and
        // does not use up the count. The same holds for remove and write below.
        return inner_->put(key, value, sync || takeDurable());
    }
    StoreStatus remove(std::string_view key, bool sync) override { return inner_->remove(key, sync || takeDurable()); }
    StoreStatus write(const StoreBatch& batch, bool sync) override {
        return inner_->write(batch, sync || takeDurable());
    }

private:
    // fetch_sub returns the value before the subtraction. With a count of 2 the first two calls
    // see 2 and 1 and are synced; the third sees 0 and is not. Later calls go on below zero and
    // stay unsynced.
    bool takeDurable() { return durable_->fetch_sub(1) > 0; }

    std::unique_ptr<ChainStore> inner_;
    std::shared_ptr<std::atomic<int64_t>> durable_;
};

// The chain the fault tests repair: blocks 4 to 6 carry wrong roots, so the
// repair rewinds to block 3.
class RecoveryUnderFaultsTest : public StateRecoveryTest {
protected:
    // Far more than the writes one run makes, so in practice the count does not run out while a
    // chain is being planted.
    static constexpr int64_t kAllDurable = 1 << 30;

    // Built once per test and then only read. Every run plants the same blocks in a store of its
    // own.
    void SetUp() override { chain = chainWithBadSuffix(6, 4); }

    // A node on a fresh store whose writes are durable, with the chain
    // planted under it once its start-up is over (a start-up would repair
    // the bad suffix itself).
    std::unique_ptr<Node> openFresh(const std::string& path) {
        std::filesystem::create_directories(path);
        // A new control for each run, so that call counts, planned failures and a crash of the run
        // before do not carry over. Tests must therefore set their faults after this function
        // returns.
        control = std::make_shared<FaultControl>();
        durable->store(kAllDurable);
        const Node::StoreOpener faulty = orvane::testkit::faultyLevelDbOpener(control);
        // A local copy of the pointer lets the opener capture it without capturing `this`. The
        // opener holds its captures by value and so does not depend on this function's locals.
        const auto shared = durable;
        const Node::StoreOpener opener = [faulty, shared](const std::string& at, std::string& error) {
            std::unique_ptr<ChainStore> inner = faulty(at, error);
            // The syncing layer goes on the outside, so the fault layer already sees each write
            // with its final sync flag and can tell what a crash may drop. A failed open is passed
            // on as null, with the text in `error`.
            return inner ? std::make_unique<SyncingStore>(std::move(inner), shared) : nullptr;
        };
        std::unique_ptr<Node> opened;
        (void)stderrOf([&] {
            opened = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED, opener);
        });
        plantChain(*opened, chain.blocks());
        return opened;
    }

    // The node a restart on `path` brings up after the process died; its
    // start-up repairs whatever repair the dead process did not finish.
    static std::unique_ptr<Node> restart(const std::string& path) {
        // Uses the node's own way of opening the store, without faults or sync counting. The old
        // node and any handle from storeLeftAt must be gone by then, or LevelDB refuses to open
        // the directory.
        std::unique_ptr<Node> restarted;
        (void)stderrOf([&] { restarted = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED); });
        return restarted;
    }

    // Takes the store as an argument, so it serves both a store opened without a node and the one
    // inside a restarted node.
    static std::string storedIn(const ChainStore& store, const std::string& key) {
        std::string value;
        return store.get(key, value).ok ? value : "<missing>";
    }

    // The store on `path` as the dead process left it, before a restart touches it.
    static std::unique_ptr<ChainStore> storeLeftAt(const std::string& path) {
        std::string error;
        // The caller must let this handle go before it restarts a node on the same path; the tests
        // do so by keeping it in an inner block.
        std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // What every restart must reach: the chain ends at block 3, the bad
    // suffix is kept in quarantine only, and the state is block 3's.
    void expectRepairedAtBlock3(const Node& restarted) const {
        EXPECT_EQ(restarted.latestBlock.toRawData(), chain.blocks()[3].toRawData());
        for (int32_t h = 4; h <= 6; ++h) {
            const Block& block = chain.blocks()[h];
            EXPECT_EQ(storedIn(*restarted.db, StoreKeys::block(h)), "<missing>") << h;
            EXPECT_EQ(storedIn(*restarted.db, StoreKeys::quarantinedBlock(h, block.hash)), block.toRawData()) << h;
        }
        EXPECT_EQ(restarted.utxoSet, setAt(chain, 3));
        EXPECT_EQ(restarted.totalMined, rewardsUpTo(3));
        // Calculates the root from the set afresh and compares it with the one block 3 commits to,
        // so the check does not rest on setAt alone.
        EXPECT_EQ(Node::calculateUtxoRoot(restarted.utxoSet), restarted.latestBlock.stateRoot);
    }

    ChainBuilder chain;
    std::shared_ptr<std::atomic<int64_t>> durable = std::make_shared<std::atomic<int64_t>>(kAllDurable);
};

TEST_F(RecoveryUnderFaultsTest, AFailedWriteNeverLeavesMemoryAndStoreApart) {
    int run = 0;
    // Nine runs, each in its own directory. A repair need not make three calls of each kind; where
    // the planned failure does not come up, the repair simply succeeds and the same checks apply.
    for (const StoreCall call : {StoreCall::Write, StoreCall::Put, StoreCall::Remove}) {
        for (uint64_t n = 1; n <= 3; ++n) {
            SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(call)) + ", failure " + std::to_string(n));
            const std::string path = (home.path() / ("run" + std::to_string(run++))).string();
            std::unique_ptr<Node> live = openFresh(path);
            control->failNth(call, n);
            bool consistent = false;
            (void)stderrOf([&] { consistent = live->repairActiveChainStateIfNeeded(); });

            // Copied before the node is destroyed, as these are what the store and the restarted
            // node are compared with.
            const Block memoryTip = live->latestBlock;
            const UTXOSet memorySet = live->utxoSet;
            const int64_t memoryMined = live->totalMined;
            // The repair may succeed or fail, depending on which call was hit. Claiming success
            // binds it to a matching root; after a failure, memory may still be at the bad tip.
            if (consistent) {
                EXPECT_EQ(Node::calculateUtxoRoot(memorySet), memoryTip.stateRoot);
            }
            control->crash();  // nothing of the shut-down's own saves may mend the store
            (void)stderrOf([&] { live.reset(); });

            {
                const std::unique_ptr<ChainStore> left = storeLeftAt(path);
                ASSERT_TRUE(left);
                // Holds whether the repair got through or not: if the rewind's batch failed, both
                // must still be at block 6, and if it was written, both must be at block 3. The
                // block itself must be there too, not just its number.
                EXPECT_EQ(storedIn(*left, LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(memoryTip.index));
                EXPECT_EQ(storedIn(*left, StoreKeys::block(memoryTip.index)), memoryTip.toRawData());
            }
            const std::unique_ptr<Node> restarted = restart(path);
            expectRepairedAtBlock3(*restarted);
            // After a success the restart must arrive at the same set and supply that memory had,
            // so the dead process did not report a state its store could not give back.
            if (consistent) {
                EXPECT_EQ(restarted->utxoSet, memorySet);
                EXPECT_EQ(restarted->totalMined, memoryMined);
            }
        }
    }
}

TEST_F(RecoveryUnderFaultsTest, LosingTheUnsyncedWritesAtAnyPointLeavesAStoreThatRestartsConsistent) {
    // Five writes: the rewind's batch, the supply, the snapshot, the cleared
    // proof-of-work marker and the replay marker. Keep 0 to all of them.
    for (int64_t kept = 0; kept <= 6; ++kept) {
        SCOPED_TRACE("writes kept: " + std::to_string(kept));
        const std::string path = (home.path() / ("crash" + std::to_string(kept))).string();
        std::unique_ptr<Node> live = openFresh(path);
        // Set only now, after planting, so the first write counted is the repair's own. With kept
        // = 2, the rewind's batch and the supply survive while the snapshot and both marker
        // changes are lost.
        durable->store(kept);
        bool consistent = false;
        (void)stderrOf([&] { consistent = live->repairActiveChainStateIfNeeded(); });
        // Unsynced writes are still visible to the running process, so the repair succeeds for
        // every count. The loss shows only after the crash.
        EXPECT_TRUE(consistent);
        control->crash();
        (void)stderrOf([&] { live.reset(); });

        {
            const std::unique_ptr<ChainStore> left = storeLeftAt(path);
            ASSERT_TRUE(left);
            const bool rewound = kept >= 1;  // the rewind's batch is the first write
            // With nothing kept, the old chain must be there in full, tip 6 included. From one
            // write on, the tip is 3, whichever of the later records were lost.
            EXPECT_EQ(storedIn(*left, LDB_KEY_LATEST_BLOCK_INDEX), rewound ? "3" : "6");
            for (int32_t h = 4; h <= 6; ++h) {
                const Block& block = chain.blocks()[h];
                // Deletion and quarantine copy share one batch, so a bad block is found either in
                // the chain or in quarantine: not in both, and not in neither.
                EXPECT_EQ(storedIn(*left, StoreKeys::block(h)) == "<missing>", rewound) << h;
                EXPECT_EQ(storedIn(*left, StoreKeys::quarantinedBlock(h, block.hash)) == "<missing>", !rewound) << h;
            }
        }
        const std::unique_ptr<Node> restarted = restart(path);
        // With nothing kept the restart has to do the whole repair again. With one to four writes
        // kept, the chain is already cut and what is left is to restore the derived records. Both
        // must end in the same state.
        expectRepairedAtBlock3(*restarted);
    }
}

}  // namespace
