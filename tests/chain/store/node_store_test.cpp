// The chain state's store lookups and accessors: blocks written through the
// store read back by height, hash and transaction id; every refusal carries
// its fixed text; a failing read is reported as such and never taken for a
// missing record.
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chain/store/StoreKeys.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::errorOf;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::writeActiveChain;
using orvane::testkit::StoreCall;

// Runs a Node over a store that tests can edit and make fail, and checks the exact exception text,
// log line and record each call leaves. Tests on NodeStoreTest start with blocks 0-3 already
// stored when the node opens; those on plain NodeFixture open a node on a chain without blocks. A
// test plants or damages records, or arms a fault on `control`, before the call it examines.
// `errorOf` yields the text of a thrown exception and `stderrOf` the captured log, nested where
// one call gives both.
class NodeStoreTest : public NodeFixture {
protected:
    // The genesis block and three more, stored as the active chain.
    void SetUp() override {
        chain.addBlocks(3);
        // The chain has to be in the store before the node is opened below, because the node takes
        // its tip from what it finds there.
        editStore([&](ChainStore& store) { writeActiveChain(store, chain.blocks()); });
        node = openNodeQuietly();
    }

    // What the store should hold; the tests compare against it and also draw from it a next block
    // that is not stored.
    ChainBuilder chain;
    std::unique_ptr<Node> node;
};

TEST_F(NodeStoreTest, StoredBlocksReadBackByHeightHashAndTransactionId) {
    // Size counts blocks while heights start at 0, so a tip at height 3 means a size of 4.
    ASSERT_EQ(node->getChainSize(), 4);
    for (const Block& block : chain.blocks()) {
        SCOPED_TRACE(block.index);
        EXPECT_EQ(node->getBlockByIndex(block.index), block);
        EXPECT_EQ(node->getBlockByHash(block.hash), block);
        for (const Transaction& tx : block.transactions) EXPECT_EQ(node->getBlockByTxId(tx.id), block);
    }
    EXPECT_EQ(node->getLastBlock(), chain.blocks().back());
    EXPECT_EQ(node->getLatestBlock(), chain.blocks().back());
}

TEST_F(NodeStoreTest, BlockByHeightRefusals) {
    // Height 4 is the first one past the tip, so this pins the upper edge of the valid range 0-3.
    EXPECT_EQ(errorOf([&] { (void)node->getBlockByIndex(4); }), "Block not found: 4");
    EXPECT_EQ(errorOf([&] { (void)node->getBlockByIndex(-1); }), "Block not found: -1");

    // Block 2 exists and its height is in range, so only the injected fault can make this lookup
    // fail.
    control->failKey(StoreCall::Get, StoreKeys::block(2), "IO error: disk gone");
    std::string thrown;
    // The exception is caught inside the capture, so one call supplies both texts: the exception
    // carries the store's message, the log line adds the height.
    const std::string log = stderrOf([&] { thrown = errorOf([&] { (void)node->getBlockByIndex(2); }); });
    EXPECT_EQ(thrown, "DB error retrieving block: IO error: disk gone");
    EXPECT_EQ(log, "[ERROR Node] Error retrieving block 2 from LevelDB: IO error: disk gone\n");
}

// Callers tell a missing block from every other fault by its type (a gap
// ends a replay; a batch import passes over it quietly), never by its text.
TEST_F(NodeStoreTest, OnlyAMissingBlockIsBlockNotFound) {
    control->failKey(StoreCall::Get, StoreKeys::block(2), "IO error: disk gone");
    // An unknown hash counts as a missing block, but an unknown transaction id does not. A failed
    // read of block 2, which is on the chain, must not count as one either, or a replay would take
    // a disk fault for the end of the chain.
    const struct {
        const char* name;
        std::function<void()> lookup;
        bool missingBlock;
    } cases[] = {
        {"height above the tip", [&] { (void)node->getBlockByIndex(4); }, true},
        {"negative height", [&] { (void)node->getBlockByIndex(-1); }, true},
        {"unknown hash", [&] { (void)node->getBlockByHash(std::string(64, 'e')); }, true},
        {"unknown transaction", [&] { (void)node->getBlockByTxId(std::string(64, 'e')); }, false},
        {"failed read", [&] { (void)node->getBlockByIndex(2); }, false},
        {"malformed hash", [&] { (void)node->getBlockByHash("zz"); }, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        bool missing = false;
        bool other = false;
        (void)stderrOf([&] {
            // Handlers are tried in order, so the specific type has to come before the general one
            // to be told apart.
            try {
                row.lookup();
            } catch (const BlockNotFound&) {
                missing = true;
            } catch (const std::exception&) {
                other = true;
            }
        });
        // Both flags are checked so that a lookup that throws nothing fails in either kind of row:
        // with both still false, a missing-block row fails here and any other row fails on the
        // next check.
        EXPECT_EQ(missing, row.missingBlock);
        EXPECT_EQ(other, !row.missingBlock);
    }
}

// The hash and transaction indexes share their rules; each row names the
// record to plant (if any), the key asked for and the refusal.
struct IndexRefusal {
    const char* name;
    bool byHash;            // else by transaction id
    std::string plantValue; // value put under the index record; empty plants nothing
    std::string key;
    std::string expected;
};

TEST_F(NodeStoreTest, IndexLookupRefusals) {
    // Well formed, 64 lower-case hex digits, but belonging to no stored block or transaction;
    // whatever an index holds under it was planted by the row.
    const std::string unknown(64, 'e');
    const std::string blockOneHash = chain.blocks()[1].hash;
    const std::string blockOneTx = chain.blocks()[1].transactions[0].id;
    // A key must be exactly 64 lower-case hex digits; an index value must be a plain decimal
    // height within 0-3. "4294967297" is 2^32 + 1, which cut to 32 bits would become the valid
    // height 1. "2" is a valid height, but block 2 has neither the hash nor the transaction asked
    // for, so the block read has to be compared with the key. The "empty value" row plants a blank
    // because an empty string would plant nothing.
    const std::vector<IndexRefusal> cases = {
        {"upper-case hash", true, "", std::string(63, 'a') + "A", "Malformed block hash"},
        {"short hash", true, "", std::string(63, 'a'), "Malformed block hash"},
        {"unknown hash", true, "", unknown, "Block not found by hash"},
        {"letter after digits", true, "2x", unknown, "Corrupt block hash index"},
        {"negative height", true, "-1", unknown, "Corrupt block hash index"},
        {"height above tip", true, "4", unknown, "Corrupt block hash index"},
        {"empty value", true, " ", unknown, "Corrupt block hash index"},
        {"points at another block", true, "2", unknown, "Block hash index does not match stored block"},
        {"upper-case txid", false, "", std::string(63, 'b') + "B", "Malformed transaction id"},
        {"short txid", false, "", std::string(65, 'b'), "Malformed transaction id"},
        {"unknown txid", false, "", unknown, "Transaction not found"},
        {"trailing blank", false, "1 ", unknown, "Corrupt transaction index"},
        {"beyond 32 bits", false, "4294967297", unknown, "Corrupt transaction index"},
        {"block without the tx", false, "2", unknown, "Transaction index does not match stored block"},
    };
    for (const IndexRefusal& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string record = row.byHash ? StoreKeys::blockHash(row.key) : StoreKeys::txIndex(row.key);
        if (!row.plantValue.empty()) {
            ASSERT_TRUE(node->db->put(record, row.plantValue).ok);
        }
        // Taken after planting and just before the lookup, so the difference counts the lookup's
        // own reads.
        const uint64_t readsBefore = control->calls(StoreCall::Get);
        const std::string thrown = errorOf([&] {
            (void)(row.byHash ? node->getBlockByHash(row.key) : node->getBlockByTxId(row.key));
        });
        EXPECT_EQ(thrown, row.expected);
        if (row.expected.starts_with("Malformed")) {
            EXPECT_EQ(control->calls(StoreCall::Get), readsBefore) << "a malformed key must not reach the store";
        }
        // Most rows share one key, so a planted value must not stay for a later row. Removing a
        // record that was never planted has to report ok as well.
        ASSERT_TRUE(node->db->remove(record).ok);
    }
    // The real records still work after the rows above.
    EXPECT_EQ(node->getBlockByHash(blockOneHash).index, 1);
    EXPECT_EQ(node->getBlockByTxId(blockOneTx).index, 1);
}

TEST_F(NodeStoreTest, IndexReadErrorsAreReportedNotTakenForMissingRecords) {
    // Both index records of this block exist, so answering "not found" here would be a false
    // statement about the chain.
    const Block& block = chain.blocks()[2];
    control->failKey(StoreCall::Get, StoreKeys::blockHash(block.hash), "Corruption: bad block");
    control->failKey(StoreCall::Get, StoreKeys::txIndex(block.transactions[0].id), "Corruption: bad block");
    EXPECT_EQ(errorOf([&] { (void)node->getBlockByHash(block.hash); }),
              "DB error retrieving block hash index: Corruption: bad block");
    EXPECT_EQ(errorOf([&] { (void)node->getBlockByTxId(block.transactions[0].id); }),
              "DB error retrieving transaction index: Corruption: bad block");
}

// The collision check looks up a block's transaction ids in the index. It answers true even for a
// block that is itself stored, which is why callers have to recognise a block they already hold.
TEST_F(NodeStoreTest, TransactionCollisionAsksTheIndexAndSurfacesReadErrors) {
    const Block stored = chain.blocks()[3];
    Block fresh = chain.makeNextBlock();
    EXPECT_TRUE(node->blockHasActiveChainTransactionCollision(stored));
    EXPECT_FALSE(node->blockHasActiveChainTransactionCollision(fresh));

    // A collision behind a first, fresh transaction is still found.
    fresh.transactions.push_back(stored.transactions[0]);
    // The first id is still unknown to the index; only a check that goes on to the second
    // transaction finds the repeat.
    EXPECT_TRUE(node->blockHasActiveChainTransactionCollision(fresh));

    // Each call of makeNextBlock must give the same first transaction id, otherwise the fault
    // would sit on a key the check does not read. The failed read must throw, since answering
    // false would let a repeated id pass as new.
    control->failKey(StoreCall::Get, StoreKeys::txIndex(chain.makeNextBlock().transactions[0].id), "IO error: sector");
    EXPECT_EQ(errorOf([&] { (void)node->blockHasActiveChainTransactionCollision(chain.makeNextBlock()); }),
              "Could not query transaction index: IO error: sector");
}

TEST_F(NodeStoreTest, TipSummaryIsACopyOfTheTip) {
    // Set on the member alone, so the snapshot and getTotalMined both have to report the value
    // held in memory.
    node->totalMined = 3 * Block::INITIAL_BLOCK_REWARD;
    const Block& tip = chain.blocks().back();
    const ChainDisplaySnapshot snapshot = node->getChainDisplaySnapshot();
    EXPECT_EQ(snapshot.height, 3);
    EXPECT_EQ(snapshot.totalMined, 3 * Block::INITIAL_BLOCK_REWARD);
    EXPECT_EQ(snapshot.tipHash, tip.hash);
    EXPECT_EQ(snapshot.timestamp, tip.timestamp);
    EXPECT_EQ(snapshot.txCount, 1u);
    EXPECT_EQ(snapshot.bits, Block::HARDCORE_BITS);
    EXPECT_EQ(node->getTotalMined(), 3 * Block::INITIAL_BLOCK_REWARD);
    EXPECT_FALSE(node->isChainEmpty());
}

TEST_F(NodeStoreTest, BlockHashIndexIsLeftAloneWhenItsMarkerNamesTheTip) {
    // With the marker already naming block 3, the call must succeed without a batch; the unchanged
    // count shows this, and the empty log shows it reports nothing.
    const uint64_t writesBefore = control->calls(StoreCall::Write);
    bool result = false;
    EXPECT_EQ(stderrOf([&] { result = node->ensureBlockHashIndex(); }), "");
    EXPECT_TRUE(result);
    EXPECT_EQ(control->calls(StoreCall::Write), writesBefore);
}

TEST_F(NodeStoreTest, BlockHashIndexIsRebuiltInOneBatchWhenItsMarkerIsStale) {
    // Every hash entry goes, including those of blocks 0 and 1, which the stale marker set below
    // would claim are covered. The rebuild must therefore start from block 0 and not resume after
    // the marked block.
    for (const Block& block : chain.blocks()) ASSERT_TRUE(node->db->remove(StoreKeys::blockHash(block.hash)).ok);
    ASSERT_TRUE(node->db->put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, chain.blocks()[1].hash).ok);

    // A failed write leaves nothing behind and reports.
    control->failNth(StoreCall::Write, 1, "IO error: full");
    // Starts as true so that the false expected below can only come from the call.
    bool result = true;
    std::string log = stderrOf([&] { result = node->ensureBlockHashIndex(); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.ends_with("[ERROR Node] Cannot persist block-hash index: IO error: full\n")) << log;
    // Entries and marker travel in one batch, so after the failed write not even block 0 can be
    // found by hash.
    EXPECT_EQ(errorOf([&] { (void)node->getBlockByHash(chain.blocks()[0].hash); }), "Block not found by hash");

    // The fault was for one write only; the same call now succeeds, so a failed rebuild can simply
    // be repeated.
    log = stderrOf([&] { result = node->ensureBlockHashIndex(); });
    EXPECT_TRUE(result);
    EXPECT_TRUE(log.ends_with("[STARTUP] [OK] Active block-hash index covers blocks 0-3.\n")) << log;
    for (const Block& block : chain.blocks()) EXPECT_EQ(node->getBlockByHash(block.hash).index, block.index);
    std::string marker;
    ASSERT_TRUE(node->db->get(LDB_KEY_BLOCK_HASH_INDEXED_TIP, marker).ok);
    // The marker has moved from block 1 to the tip, which is what lets the next call leave the
    // index alone.
    EXPECT_EQ(marker, chain.blocks().back().hash);
}

TEST_F(NodeStoreTest, BlockHashIndexRebuildRefusesWhatItCannotIndex) {
    // Without a marker the index must be rebuilt; with one naming the tip the call would return
    // before meeting the damaged blocks.
    ASSERT_TRUE(node->db->remove(LDB_KEY_BLOCK_HASH_INDEXED_TIP).ok);
    Block misplaced = chain.blocks()[1];
    misplaced.index = 7;

    struct Case {
        const char* name;
        // An ASSERT inside such a lambda leaves only the lambda, so the row goes on after a failed
        // setup.
        std::function<void()> damage;
        std::string expectedLog;
    };
    // The rows stop the rebuild at different stages: reading the marker, reading a block, and
    // checking that block 1 really says it is block 1 when it claims index 7.
    const std::vector<Case> cases = {
        {"unreadable marker",
         [&] { control->failKey(StoreCall::Get, LDB_KEY_BLOCK_HASH_INDEXED_TIP, "IO error: marker"); },
         "[ERROR Node] Cannot inspect block-hash index marker: IO error: marker\n"},
        {"missing block", [&] { ASSERT_TRUE(node->db->remove(StoreKeys::block(2)).ok); },
         "[ERROR Node] Cannot index active block #2: Block not found: 2\n"},
        {"block stored under another height",
         [&] { ASSERT_TRUE(node->db->put(StoreKeys::block(1), misplaced.toRawData()).ok); },
         "[ERROR Node] Refusing to index malformed block #1.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        row.damage();
        const uint64_t writesBefore = control->calls(StoreCall::Write);
        bool result = true;
        const std::string log = stderrOf([&] { result = node->ensureBlockHashIndex(); });
        EXPECT_TRUE(log.ends_with(row.expectedLog)) << log;
        // First and last occurrence coincide only if the text appears once; the check above
        // already rules out that it is absent.
        EXPECT_EQ(log.find("[ERROR Node]"), log.rfind("[ERROR Node]")) << "one error line";
        EXPECT_FALSE(result);
        // Blocks before the damaged one are sound, yet none of their entries may be written: a
        // partial index must not reach the store.
        EXPECT_EQ(control->calls(StoreCall::Write), writesBefore);
        // Undo the damage for the next row.
        control->clearFaults();
        writeActiveChain(*node->db, chain.blocks());
        // Writing the chain back restores the marker too; it is removed again so that the next row
        // reaches the rebuild.
        ASSERT_TRUE(node->db->remove(LDB_KEY_BLOCK_HASH_INDEXED_TIP).ok);
    }
}

TEST_F(NodeFixture, EmptyChainAnswersEveryAccessorAsEmpty) {
    const auto node = openNodeQuietly();
    EXPECT_EQ(node->getChainSize(), 0);
    EXPECT_TRUE(node->isChainEmpty());
    // Height -1 stands for "no block", which keeps an empty chain distinct from one holding only
    // genesis at height 0.
    EXPECT_EQ(node->latestBlock.index, -1);
    EXPECT_TRUE(node->utxoSet.empty());
    EXPECT_EQ(node->lightWalletHeight, -1);
    const ChainDisplaySnapshot snapshot = node->getChainDisplaySnapshot();
    EXPECT_EQ(snapshot.height, -1);
    EXPECT_EQ(snapshot.tipHash, "");
    EXPECT_EQ(snapshot.txCount, 0u);
    EXPECT_EQ(snapshot.bits, 0u);
    // Nothing to index counts as success, so an empty store is no obstacle here.
    EXPECT_TRUE(node->ensureBlockHashIndex());

    std::string thrown;
    EXPECT_EQ(stderrOf([&] { thrown = errorOf([&] { (void)node->getLastBlock(); }); }),
              "[ERROR Node] Blockchain is empty when trying to get the last block.\n");
    EXPECT_EQ(thrown, "Blockchain is empty! Cannot get the last block.");
    EXPECT_EQ(errorOf([&] { (void)node->getLatestBlock(); }), "Blockchain is empty! Cannot get the last block.");
}

TEST_F(NodeFixture, TipThatWasNeverSetIsRefused) {
    const auto node = openNodeQuietly();
    // Only the tip in memory is replaced. Unlike the empty chain, whose tip has index -1, this one
    // gets a warning and an exception text of its own.
    node->latestBlock = Block();
    node->latestBlock.hash = std::string(64, '0');
    std::string thrown;
    EXPECT_EQ(stderrOf([&] { thrown = errorOf([&] { (void)node->getLastBlock(); }); }),
              "[WARN Node] latestBlock appears uninitialized. Consider rebuilding from disk.\n");
    EXPECT_EQ(thrown, "latestBlock is not properly set.");
}

// Total mined supply as stored text: what is taken and what is refused.
struct SupplyRecord {
    std::string stored;  // "<missing>" plants nothing
    // In the smallest unit, 10^9 to one ORV; every refused record gives 0.
    int64_t expected;
    std::string expectedLog;
};

TEST_F(NodeFixture, TotalMinedSupplyIsTakenOnlyWhenItIsAWholeAmountWithinTheSupply) {
    const std::string warn = "[WARN Node] Invalid total-mined metadata (";
    const std::string repair = "); deterministic state replay will repair it.\n";
    // The supply limit itself is accepted and one unit more is refused. Text after the digits
    // spoils the whole value, so "100abc" is not read as 100. "-5" parses and fails the range,
    // "+-5" has no number to parse, and twenty nines do not fit in 64 bits. An empty record is
    // present but invalid, unlike a missing one, which is no fault. Amounts are logged with six
    // significant digits: 1234567890123 units show as 1234.57 ORV.
    const std::vector<SupplyRecord> cases = {
        {"<missing>", 0, "[INFO Node] Total mined supply not found in DB, initialized to 0.\n"},
        {"0", 0, "[INFO Node] Total mined supply loaded: 0 ORV\n"},
        {"30000000000", 30000000000, "[INFO Node] Total mined supply loaded: 30 ORV\n"},
        {"1234567890123", 1234567890123, "[INFO Node] Total mined supply loaded: 1234.57 ORV\n"},
        {"10512000000000000", Block::MAX_SUPPLY, "[INFO Node] Total mined supply loaded: 1.0512e+07 ORV\n"},
        {"10512000000000001", 0, warn + "value outside monetary range" + repair},
        {"-5", 0, warn + "value outside monetary range" + repair},
        {"100 ", 0, warn + "value outside monetary range" + repair},
        {"100abc", 0, warn + "value outside monetary range" + repair},
        {"", 0, warn + "no decimal digits" + repair},
        {"abc", 0, warn + "no decimal digits" + repair},
        {"+-5", 0, warn + "no decimal digits" + repair},
        {"99999999999999999999", 0, warn + "value outside 64-bit range" + repair},
    };
    const auto node = openNodeQuietly();
    for (const SupplyRecord& row : cases) {
        SCOPED_TRACE(row.stored);
        if (row.stored == "<missing>") {
            ASSERT_TRUE(node->db->remove(LDB_KEY_TOTAL_MINED_SUPPLY).ok);
        } else {
            ASSERT_TRUE(node->db->put(LDB_KEY_TOTAL_MINED_SUPPLY, row.stored).ok);
        }
        node->totalMined = 77;  // must not survive any outcome
        EXPECT_EQ(stderrOf([&] { node->loadTotalMinedSupply(); }), row.expectedLog);
        EXPECT_EQ(node->getTotalMined(), row.expected);
    }

    // Armed only after the loop, as the rows above read the same key.
    control->failKey(StoreCall::Get, LDB_KEY_TOTAL_MINED_SUPPLY, "IO error: gone");
    node->totalMined = 77;
    EXPECT_EQ(stderrOf([&] { node->loadTotalMinedSupply(); }),
              "[ERROR Node] Error loading total mined supply from DB: IO error: gone\n");
    // A failed read resets the total to 0 too; the old 77 must not pass for a loaded value.
    EXPECT_EQ(node->getTotalMined(), 0);
}

TEST_F(NodeFixture, TotalMinedSupplySavesAsDecimalAndReportsAFailedWrite) {
    const auto node = openNodeQuietly();
    // Comes to 20000000001 units. The odd unit vanishes in the logged "20 ORV" but must survive in
    // the stored text, which shows that the record is not made from the rounded figure.
    node->totalMined = 2 * Block::INITIAL_BLOCK_REWARD + 1;
    EXPECT_EQ(stderrOf([&] { node->saveTotalMinedSupply(); }),
              "[DEBUG Node] Total mined supply saved: 20 ORV\n");
    std::string stored;
    ASSERT_TRUE(node->db->get(LDB_KEY_TOTAL_MINED_SUPPLY, stored).ok);
    EXPECT_EQ(stored, "20000000001");

    // The supply is saved by a single Put, whereas the hash index goes through Write, so the fault
    // has to name this kind of call.
    control->failNth(StoreCall::Put, 1, "IO error: no space");
    node->totalMined = 5;
    EXPECT_EQ(stderrOf([&] { node->saveTotalMinedSupply(); }),
              "[ERROR Node] Failed to save total mined supply to DB: IO error: no space\n");
    // A failed save leaves both sides as they were: memory keeps 5 and the store keeps the earlier
    // amount, so the two differ until a later save succeeds.
    EXPECT_EQ(node->getTotalMined(), 5);
    ASSERT_TRUE(node->db->get(LDB_KEY_TOTAL_MINED_SUPPLY, stored).ok);
    EXPECT_EQ(stored, "20000000001");
}

TEST_F(NodeFixture, SmallMembersAndTheirLines) {
    const auto node = openNodeQuietly();
    EXPECT_EQ(node->getMiningAddress(), "");
    EXPECT_EQ(stderrOf([&] { node->setMiningAddress("anything at all"); }),
              "[INFO Node] Mining address set to: anything at all\n");
    EXPECT_EQ(node->getMiningAddress(), "anything at all");

    // Does just enough to be an object of the interface; the test looks only at its address.
    struct Stub : ChainNetwork {
        void broadcastNewBlock(const Block&) override {}
        void broadcastNewTransaction(const Transaction&) override {}
        std::vector<std::string> getConnectedPeers() const override { return {}; }
        std::string requestBlockByIndex(const std::string&, int32_t) override { return {}; }
        int32_t bestPeerHeight() const override { return -1; }
    } network;
    EXPECT_EQ(stderrOf([&] { node->setNetworkNode(&network); }), "[DEBUG Node] Network node pointer set.\n");
    EXPECT_EQ(node->networkNode.load(), &network);
    // Passing null detaches the network. `network` is declared after `node` and so is destroyed
    // first; without this call the node would briefly hold a pointer to a dead object.
    EXPECT_EQ(stderrOf([&] { node->setNetworkNode(nullptr); }), "[DEBUG Node] Network node pointer set.\n");
    EXPECT_EQ(node->networkNode.load(), nullptr);
}

TEST_F(NodeFixture, GenesisAndUtxoRootHelpersAreTheChainsOwn) {
    const auto node = openNodeQuietly();
    const Block genesis = node->createAlphaBlock();
    EXPECT_EQ(genesis.hash, Block::HARDCORE_HASH);
    // Two builds must agree byte for byte, since genesis is made by each node itself and has to
    // match the fixed hash.
    EXPECT_EQ(genesis.toRawData(), node->createAlphaBlock().toRawData());
    // The state root in genesis is the root of an empty UTXO set.
    EXPECT_EQ(Node::calculateUtxoRoot({}), genesis.stateRoot);
}

}  // namespace
