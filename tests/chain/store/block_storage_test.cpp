// The storage batch of an accepted block: every record in one write, the new
// supply, and nothing at all when the supply limit or the store refuses.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "support/node_fixture.h"

namespace {

using orvane::test::stderrOf;
using orvane::testkit::StoreCall;

// The digit alone sets the id, so transactions in one block need different digits to get separate
// index records.
Transaction transactionWithId(char digit) {
    Transaction tx;
    tx.id = std::string(64, digit);
    tx.timestamp = 1800000000;
    tx.outputs = {{std::string(40, 'a'), 100000}};
    return tx;
}

// Hash and roots are fillers that were neither mined nor calculated; these tests look at what
// saving writes, not at block validity. Block 7 gets a hash of 63 e's and a final 7, so heights
// ten apart would share one.
Block blockAt(int height, int transactions) {
    Block block(height, 1800000000 + height, "stored", std::string(64, '0'));
    block.hash = std::string(63, 'e') + static_cast<char>('0' + height % 10);
    block.merkleRoot = std::string(64, 'a');
    block.stateRoot = std::string(64, 'b');
    block.poworvCommitment = std::string(64, 'c');
    block.prevPoworvCommitment = std::string(64, 'd');
    // Ids count up from '1': three transactions get '1', '2' and '3'. Up to nine stay within the
    // digits.
    for (int i = 0; i < transactions; ++i) block.transactions.push_back(transactionWithId(static_cast<char>('1' + i)));
    return block;
}

class BlockStorageTest : public orvane::test::NodeFixture {
protected:
    void SetUp() override { node = openNodeQuietly(); }

    // The stored value of `key`, or "<missing>".
    std::string stored(const std::string& key) const {
        std::string value;
        const StoreStatus status = node->db->get(key, value);
        return status.ok ? value : (status.notFound ? "<missing>" : "<error>");
    }

    // Every key a saved `block` owns, with its expected value.
    std::vector<std::pair<std::string, std::string>> recordsOf(const Block& block, int64_t total) const {
        const std::string height = std::to_string(block.index);
        std::vector<std::pair<std::string, std::string>> records{
            {LDB_KEY_BLOCK_PREFIX + height, block.toRawData()},
            {LDB_KEY_BLOCK_HASH_PREFIX + block.hash, height},
        };
        for (const Transaction& tx : block.transactions) records.emplace_back(LDB_KEY_TX_INDEX_PREFIX + tx.id, height);
        records.emplace_back(LDB_KEY_LATEST_BLOCK_INDEX, height);
        records.emplace_back(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(total));
        records.emplace_back("meta:validated_poworv_tip_v1", block.hash);
        records.emplace_back("meta:validated_utxo_replay_tip_v1", block.hash);
        records.emplace_back("meta:block_hash_indexed_tip_v1", block.hash);
        return records;
    }

    void expectNothingOf(const Block& block) const {
        // Walks the same list as the success test, so a record added there is covered here too.
        // The block's own keys must be absent; the keys shared by all blocks are only compared.
        for (const auto& [key, value] : recordsOf(block, 0)) {
            if (key == LDB_KEY_TOTAL_MINED_SUPPLY || key == LDB_KEY_LATEST_BLOCK_INDEX || key.rfind("meta:", 0) == 0) {
                EXPECT_NE(stored(key), value) << key;  // may hold an earlier tip, never this block
            } else {
                EXPECT_EQ(stored(key), "<missing>") << key;
            }
        }
    }

    std::unique_ptr<Node> node;
};

TEST_F(BlockStorageTest, WritesEveryRecordOfTheBlockInOneBatch) {
    const Block block = blockAt(7, 3);
    // Six rewards of 10000000000. Block 7 adds one more, which gives the 70000000000 expected in
    // the supply record.
    node->totalMined = 60000000000;
    const uint64_t writesBefore = control->calls(StoreCall::Write);
    const uint64_t putsBefore = control->calls(StoreCall::Put);
    ASSERT_TRUE(node->saveBlock(block));
    // One batch and no single puts: a crash can then not leave the block stored with some of its
    // indexes or markers missing.
    EXPECT_EQ(control->calls(StoreCall::Write), writesBefore + 1);
    EXPECT_EQ(control->calls(StoreCall::Put), putsBefore);

    const auto records = recordsOf(block, 70000000000);
    // Two records for the block, three for its transactions and five for tip, supply and markers.
    EXPECT_EQ(records.size(), 10u);
    for (const auto& [key, value] : records) EXPECT_EQ(stored(key), value) << key;
    EXPECT_EQ(node->totalMined, 60000000000) << "memory is the caller's to commit";
}

TEST_F(BlockStorageTest, TheGenesisBlockAddsNoSubsidy) {
    node->totalMined = 0;
    // An ordinary block would have raised the stored supply by its reward; at height 0 it must
    // stay 0.
    ASSERT_TRUE(node->saveBlock(blockAt(0, 1)));
    EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), "0");
}

TEST_F(BlockStorageTest, TheSupplyLimitIsReachedButNeverPassed) {
    const Block block = blockAt(2, 1);
    // One unit too many: with the reward added the supply would be MAX_SUPPLY + 1. The second half
    // starts one unit lower and lands exactly on the limit, which is allowed.
    node->totalMined = Block::MAX_SUPPLY - Block::INITIAL_BLOCK_REWARD + 1;
    std::string written = stderrOf([&] { EXPECT_FALSE(node->saveBlock(block)); });
    EXPECT_EQ(written, "[ERROR] Refusing block 2: monetary supply limit would be exceeded.\n");
    expectNothingOf(block);

    // The same block is used again, so the earlier refusal must not have left anything behind that
    // stops it from being saved.
    node->totalMined = Block::MAX_SUPPLY - Block::INITIAL_BLOCK_REWARD;
    (void)stderrOf([&] { EXPECT_TRUE(node->saveBlock(block)); });
    EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), std::to_string(Block::MAX_SUPPLY));
}

TEST_F(BlockStorageTest, AFailedWriteLeavesNothingOfTheBlock) {
    const Block block = blockAt(3, 2);
    // Saving makes a single write, so failing the first one fails the whole batch. The store's own
    // error text must also reach the log.
    control->failNth(StoreCall::Write, 1);
    const std::string written = stderrOf([&] { EXPECT_FALSE(node->saveBlock(block)); });
    EXPECT_EQ(written, "[ERROR] Could not save block 3 and update indexes in LevelDB: " +
                           std::string(orvane::testkit::FaultControl::kInjectedFault) + "\n");
    expectNothingOf(block);
}

}  // namespace
