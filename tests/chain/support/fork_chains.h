// Competing chains for the orphan-pool, fork-choice and reorganisation tests:
// an active chain stored before the node opens, and helpers that read back
// what the store and the node's memory say about the tip, so a test can show
// the two agree.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "node_fixture.h"
#include "support/StderrCapture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace orvane::test {

class ForkFixture : public NodeFixture {
protected:
    // Stores `chain` as the active chain and opens a node on it.
    void openOn(const testkit::ChainBuilder& chain) {
        editStore([&](ChainStore& store) { testkit::writeActiveChain(store, chain.blocks()); });
        reopen();
    }

    // Opens the node anew and brings its set and supply up from the stored
    // chain, as a restart does.
    void reopen() {
        node.reset();
        node = openNodeQuietly();
        const test::StderrCapture quiet;
        ASSERT_TRUE(node->isChainValid());
    }

    // Pools every block of `blocks` (quietly).
    void pool(const std::vector<Block>& blocks) {
        const test::StderrCapture quiet;
        for (const Block& block : blocks) node->addOrphanBlock(block);
    }

    // Blocks heights from..to of a builder.
    [[nodiscard]] static std::vector<Block> slice(const testkit::ChainBuilder& chain, int from, int to) {
        return {chain.blocks().begin() + from, chain.blocks().begin() + to + 1};
    }

    // Checks that the node's tip, supply and UTXO set, and what its store
    // holds, are exactly `expected`'s chain; reopens the node to show that a
    // restart sees the same.
    void expectNodeFollows(const testkit::ChainBuilder& expected) {
        SCOPED_TRACE("tip " + std::to_string(expected.height()));
        const Block& tip = expected.tip();
        EXPECT_EQ(node->latestBlock.hash, tip.hash);
        EXPECT_EQ(node->getTotalMined(), testkit::blockReward(1) * expected.height());
        {
            const std::lock_guard<std::mutex> lock(node->utxoMutex);
            EXPECT_EQ(node->utxoSet, expected.utxoSet());
        }
        EXPECT_EQ(stored(LDB_KEY_LATEST_BLOCK_INDEX), std::to_string(tip.index));
        EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), std::to_string(testkit::blockReward(1) * expected.height()));
        for (const std::string& marker :
             {LDB_KEY_VALIDATED_POWORV_TIP, LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, LDB_KEY_BLOCK_HASH_INDEXED_TIP}) {
            EXPECT_EQ(stored(marker), tip.hash) << marker;
        }
        for (const Block& block : expected.blocks()) {
            EXPECT_EQ(node->getBlockByIndex(block.index).hash, block.hash) << "height " << block.index;
            EXPECT_EQ(stored(StoreKeys::blockHash(block.hash)), std::to_string(block.index));
            for (const Transaction& tx : block.transactions) {
                EXPECT_EQ(stored(StoreKeys::txIndex(tx.id)), std::to_string(block.index));
            }
        }
        EXPECT_EQ(stored(StoreKeys::block(tip.index + 1)), "<missing>");

        reopen();
        EXPECT_EQ(node->latestBlock.hash, tip.hash) << "after a restart";
        EXPECT_EQ(node->getTotalMined(), testkit::blockReward(1) * expected.height()) << "after a restart";
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        EXPECT_EQ(node->utxoSet, expected.utxoSet()) << "after a restart";
    }

    // A store value read through the open node.
    [[nodiscard]] std::string stored(const std::string& key) const {
        std::string value;
        const StoreStatus status = node->db->get(key, value);
        return status.ok ? value : "<missing>";
    }

    [[nodiscard]] size_t pooled() const {
        const std::lock_guard<std::mutex> lock(node->orphanMutex);
        return node->orphanBlocks.size();
    }

    std::unique_ptr<Node> node;
};

// The builder options that make a branch differ from the main chain.
[[nodiscard]] inline testkit::ChainBuilder::Options branchOptions(const std::string& tag) {
    testkit::ChainBuilder::Options options;
    options.tag = tag;
    return options;
}

}  // namespace orvane::test
