// The chain builder of the test kit: its blocks must pass every block check
// that exists, so that chain tests built on it fail for the code they test.
#include "testkit/ChainBuilder.h"

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"
#include "chain/utxo/UtxoRoot.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

using orvane::testkit::ChainBuilder;
using orvane::testkit::kTestMinerAddress;

// The UTXO set a coinbase-only chain must have, built without the kit.
UTXOSet expectedSetAfter(const std::vector<Block>& blocks, int32_t height) {
    UTXOSet set;
    // Starts at height 1 because the genesis outputs never enter the set. Each later block adds
    // one entry, so height 12 gives 12 entries.
    for (int32_t h = 1; h <= height; ++h) {
        const Transaction& coinbase = blocks[h].transactions.at(0);
        set[{coinbase.id, 0}] = {coinbase.outputs.at(0).amount, coinbase.outputs.at(0).receiverAddress, h, true, false};
    }
    return set;
}

// Every check of a single block and its link that the code base has today.
void expectValidChild(const Block& block, const Block& parent, const UTXOSet& setAfter) {
    // Names the block in each failure message below, since this helper runs for many heights.
    SCOPED_TRACE("block " + std::to_string(block.index));
    EXPECT_EQ(block.index, parent.index + 1);
    EXPECT_EQ(block.previousHash, parent.hash);
    EXPECT_GT(block.timestamp, parent.timestamp);
    EXPECT_EQ(block.version, 1);
    EXPECT_TRUE(Block::hasValidChainConnection(block.hash, block.previousHash, block.index));
    EXPECT_TRUE(Block::isAllowedFork(block.index, block.timestamp));
    EXPECT_EQ(block.calculateMerkleRoot(), block.merkleRoot);
    EXPECT_EQ(block.calculateHashPoWOrV(), block.hash);
    // Both sides are hex texts compared character by character. That agrees with the numeric order
    // only while they have the same width and letter case.
    EXPECT_LE(block.hash, Block::bitsToTarget(block.bits));
    // The root covers the set after the block, so setAfter must already hold this block's own
    // coinbase.
    EXPECT_EQ(block.stateRoot, UtxoRoot::calculateUtxoRoot(setAfter));
    EXPECT_TRUE(block.poworvCommitment.empty());
    EXPECT_TRUE(block.prevPoworvCommitment.empty());
    EXPECT_EQ(block.ramCheckpoints, decltype(block.ramCheckpoints){});
    EXPECT_EQ(Block::fromRawData(block.toRawData()), block);

    // Stops the helper here on a wrong count, as the next line reads element 0.
    ASSERT_EQ(block.transactions.size(), 1u);
    const Transaction& coinbase = block.transactions[0];
    EXPECT_TRUE(coinbase.inputs.empty());
    EXPECT_EQ(coinbase.id, coinbase.calculateId());
    EXPECT_EQ(coinbase.timestamp, block.timestamp);
    ASSERT_EQ(coinbase.outputs.size(), 1u);
    EXPECT_EQ(coinbase.outputs[0].amount, orvane::testkit::blockReward(block.index));
}

TEST(ChainBuilder, StartsAtTheGenesisBlock) {
    const ChainBuilder chain;
    EXPECT_EQ(chain.height(), 0);
    EXPECT_EQ(chain.tip().toRawData(), Genesis::buildAlphaBlock().toRawData());
    EXPECT_TRUE(chain.utxoSet().empty()) << "the genesis outputs never enter the set";
}

TEST(ChainBuilder, BlocksPassTheBlockChecks) {
    orvane::test::StderrCapture quiet;  // the checks report their verdicts
    ChainBuilder chain;
    chain.addBlocks(12);
    ASSERT_EQ(chain.height(), 12);
    for (int32_t h = 1; h <= chain.height(); ++h) {
        // The expected set is rebuilt from height 1 for each block, so no state of the builder can
        // hide an error in its own set.
        expectValidChild(chain.blocks()[h], chain.blocks()[h - 1], expectedSetAfter(chain.blocks(), h));
        // Block 1 is 300 s after genesis and block 12 is 3600 s after it.
        EXPECT_EQ(chain.blocks()[h].timestamp, ChainIdentity::GENESIS_TIMESTAMP + 300 * h);
        EXPECT_EQ(chain.blocks()[h].bits, Block::HARDCORE_BITS);
        EXPECT_EQ(chain.blocks()[h].transactions[0].outputs[0].receiverAddress, kTestMinerAddress);
    }
    EXPECT_EQ(chain.utxoSet(), expectedSetAfter(chain.blocks(), 12));
}

TEST(ChainBuilder, OptionsSetPayeeSpacingAndTag) {
    // One tag shows up in two places below: the data of the block and the message of its coinbase.
    ChainBuilder chain({.minerAddress = std::string(40, 'a'), .spacing = 1000, .tag = "side"});
    const Block block = chain.addBlock();
    EXPECT_EQ(block.timestamp, ChainIdentity::GENESIS_TIMESTAMP + 1000);
    EXPECT_EQ(block.data, "side");
    EXPECT_EQ(block.transactions[0].message, "side");
    EXPECT_EQ(block.transactions[0].outputs[0].receiverAddress, std::string(40, 'a'));

    // An explicit time takes the place of the spacing: this block comes 7 s after its parent, not
    // 1000 s.
    const Block later = chain.addBlockAt(block.timestamp + 7);
    EXPECT_EQ(later.timestamp, block.timestamp + 7);
    EXPECT_EQ(later.calculateHashPoWOrV(), later.hash);
}

TEST(ChainBuilder, BranchSharesTheBlocksUpToItsHeightAndDiffersAfter) {
    ChainBuilder main;
    main.addBlocks(5);
    // The branch takes over blocks 0 to 3 and names only a tag, so its block 4 gets the default
    // spacing, as on the main chain.
    ChainBuilder branch = main.branchAt(3, {.tag = "branch"});
    ASSERT_EQ(branch.height(), 3);
    for (int32_t h = 0; h <= 3; ++h) EXPECT_EQ(branch.blocks()[h], main.blocks()[h]) << h;
    EXPECT_EQ(branch.utxoSet(), expectedSetAfter(main.blocks(), 3));

    const Block fork = branch.addBlock();
    EXPECT_EQ(fork.previousHash, main.blocks()[3].hash);
    EXPECT_EQ(fork.timestamp, main.blocks()[4].timestamp) << "the same height at the same time";
    // Parent and time are equal on both chains, so it is the tag that must keep the hash and the
    // coinbase id apart. Without that difference a fork test would have two copies of one block.
    EXPECT_NE(fork.hash, main.blocks()[4].hash);
    EXPECT_NE(fork.transactions[0].id, main.blocks()[4].transactions[0].id);
    orvane::test::StderrCapture quiet;
    expectValidChild(fork, main.blocks()[3], expectedSetAfter(branch.blocks(), 4));

    // The main chain ends at height 5, so 6 is the first height that cannot be branched from.
    EXPECT_EQ(orvane::test::errorOf([&] { (void)main.branchAt(6, {}); }), "no block at height 6 to branch from");
}

TEST(ChainBuilder, AlteredBlockCanBeMinedAgainAndAppended) {
    ChainBuilder chain;
    Block block = chain.makeNextBlock();
    EXPECT_EQ(chain.height(), 0) << "making a block does not append it";

    block.data = "altered";
    // The content changed after the block was made, so a new search must bring nonce and hash in
    // line with it before the append.
    orvane::testkit::mineBlock(block);
    EXPECT_EQ(block.calculateHashPoWOrV(), block.hash);
    EXPECT_LE(block.hash, Block::bitsToTarget(block.bits));
    chain.append(block);
    EXPECT_EQ(chain.tip(), block);

    // The first append raised the height to 1, so only a block with index 2 would follow now.
    EXPECT_EQ(orvane::test::errorOf([&] { chain.append(block); }), "block 1 does not follow height 1");
}

TEST(ChainBuilder, AppliesOnlyCoinbaseOnlyBlocks) {
    ChainBuilder chain;
    Block block = chain.makeNextBlock();
    UTXOSet set;
    orvane::testkit::applyCoinbase(Genesis::buildAlphaBlock(), set);
    EXPECT_TRUE(set.empty());

    Transaction spend;
    spend.inputs.push_back({block.transactions[0].id, 0, 0});
    // The coinbase is now joined by a second transaction that has an input, which the helper must
    // refuse before it changes the set.
    block.addTransaction(spend);
    EXPECT_EQ(orvane::test::errorOf([&] { orvane::testkit::applyCoinbase(block, set); }),
              "the test kit applies coinbase-only blocks");
    EXPECT_TRUE(set.empty());
}

TEST(ChainBuilder, RewardHalvesEvery525600Blocks) {
    // The reward is 10000000000 halved (height - 1) / 525600 times, rounded down. Height 17870400
    // has 33 halvings and still pays 1; the next height has 34 and pays 0. Height 33638401 reaches
    // 64 halvings, where a plain shift of a 64-bit value would be undefined in C++.
    const struct {
        int32_t height;
        int64_t reward;
    } cases[] = {
        {-1, 0},          {0, 0},          {1, 10000000000}, {525600, 10000000000}, {525601, 5000000000},
        {17870400, 1},    {17870401, 0},   {33638400, 0},    {33638401, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::testkit::blockReward(c.height), c.reward) << c.height;
}

// Crosses the first retarget: with blocks 300 s apart the first interval
// measures 603000 s (the median of the last eleven timestamps lags five
// blocks behind), so block 2016 carries slightly harder bits.
TEST(ChainBuilder, BuildsAChainAcrossTheFirstRetarget) {
    ChainBuilder chain;
    chain.addBlocks(2100);
    ASSERT_EQ(chain.height(), 2100);
    EXPECT_EQ(chain.blocks()[2015].bits, Block::HARDCORE_BITS);
    // The base mantissa 0xffff is 65535; times 603000 / 604800 it gives 65339.96, cut to 65339,
    // which is 0xff3b.
    EXPECT_EQ(chain.blocks()[2016].bits, 0x1e00ff3bu);
    EXPECT_EQ(chain.blocks()[2100].bits, 0x1e00ff3bu);
    // One unspent coinbase output for each of the heights 1 to 2100, and none for genesis.
    EXPECT_EQ(chain.utxoSet().size(), 2100u);
    EXPECT_EQ(chain.tip().stateRoot, UtxoRoot::calculateUtxoRoot(chain.utxoSet()));

    orvane::test::StderrCapture quiet;
    // The full check rebuilds the whole set and its root, so it runs only at the ends and around
    // the retarget. The loop after it checks link, hash and target at every height.
    for (const int32_t h : {1, 2015, 2016, 2017, 2100}) {
        expectValidChild(chain.blocks()[h], chain.blocks()[h - 1], expectedSetAfter(chain.blocks(), h));
    }
    for (int32_t h = 1; h <= chain.height(); ++h) {
        const Block& block = chain.blocks()[h];
        ASSERT_EQ(block.previousHash, chain.blocks()[h - 1].hash) << h;
        ASSERT_EQ(block.calculateHashPoWOrV(), block.hash) << h;
        ASSERT_LE(block.hash, Block::bitsToTarget(block.bits)) << h;
    }
}

}  // namespace
