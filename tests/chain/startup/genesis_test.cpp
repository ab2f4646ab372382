/*
 * Pins the chain's first block to fixed values, so a change to the code or constants that build it
 * fails here before a node meets stored data that disagrees. The tests build the block through one
 * call and share no state. They check, in turn, that two builds give the same bytes, the header
 * fields, and the single coinbase with its outputs and message.
 */
#include "chain/startup/Genesis.h"

#include <numeric>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoRoot.h"

namespace {

TEST(Genesis, IsTheSameBlockOnEveryCall) {
    EXPECT_EQ(Genesis::buildAlphaBlock().toRawData(), Genesis::buildAlphaBlock().toRawData());
}

TEST(Genesis, HeaderFieldsAreTheBuiltInOnes) {
    const Block genesis = Genesis::buildAlphaBlock();
    EXPECT_EQ(genesis.index, 0);
    EXPECT_EQ(genesis.timestamp, 1789328322);
    EXPECT_EQ(genesis.data.size(), 96u);
    EXPECT_EQ(genesis.previousHash, std::string(64, '0'));
    EXPECT_EQ(genesis.prevPoworvCommitment, std::string(64, '0'));
    EXPECT_EQ(genesis.hash, ChainIdentity::GENESIS_HASH);
    EXPECT_EQ(genesis.nonce, ChainIdentity::GENESIS_NONCE);
    EXPECT_EQ(genesis.poworvCommitment, ChainIdentity::GENESIS_POW_COMMITMENT);
    EXPECT_EQ(genesis.bits, 0x1e00ffffu);
    EXPECT_EQ(genesis.vramMB, 2048u);
    EXPECT_EQ(genesis.ramWalkSteps, 1024u);
    EXPECT_EQ(genesis.stateRoot, UtxoRoot::calculateUtxoRoot({}));
    // Stops the test here if the count is wrong, because the next line indexes the first
    // transaction.
    ASSERT_EQ(genesis.transactions.size(), 1u);
    EXPECT_EQ(genesis.merkleRoot, genesis.transactions[0].id) << "one transaction: the root is its id";
}

TEST(Genesis, CoinbaseCarriesTheConstantsAndTheChainGuardCommitment) {
    // Copies the transaction, since the block it comes from is a temporary that is gone after this
    // statement.
    const Transaction coinbase = Genesis::buildAlphaBlock().transactions.at(0);
    EXPECT_TRUE(coinbase.inputs.empty());
    EXPECT_TRUE(coinbase.witnesses.empty());
    EXPECT_EQ(coinbase.timestamp, 1789328322);
    EXPECT_EQ(coinbase.id, coinbase.calculateId());

    ASSERT_EQ(coinbase.outputs.size(), 49u);
    // The start value sets the type of the sum: a plain 0 would add in int, far too small for a
    // total above 10^16.
    const int64_t total = std::accumulate(coinbase.outputs.begin(), coinbase.outputs.end(), int64_t{0},
                                          [](int64_t sum, const TransactionOutput& o) { return sum + o.amount; });
    EXPECT_EQ(total, 10512011531566544);

    // In these rows the address is the output's index as 40 upper-case hex digits: index 26 ends
    // in 1A, index 48 in 30. Index 10 shows that an output of amount 0 is kept.
    const struct {
        size_t index;
        int64_t amount;
        const char* address;
    } spotChecks[] = {
        {0, 10000000000, "0000000000000000000000000000000000000000"},
        {2, 10512000000000000, "0000000000000000000000000000000000000002"},
        {9, 503382015, "0000000000000000000000000000000000000009"},
        {10, 0, "000000000000000000000000000000000000000A"},
        {26, 64, "000000000000000000000000000000000000001A"},
        {40, 49856, "0000000000000000000000000000000000000028"},
        {48, 1, "0000000000000000000000000000000000000030"},
    };
    for (const auto& check : spotChecks) {
        EXPECT_EQ(coinbase.outputs[check.index].amount, check.amount) << check.index;
        EXPECT_EQ(coinbase.outputs[check.index].receiverAddress, check.address) << check.index;
    }

    const std::string expectedMessage = "SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1|CGAI:1:" +
                                        std::string(ChainIdentity::AI_RULES) + ":" +
                                        std::string(ChainIdentity::AI_INITIAL_STATE) + ":200:200";
    EXPECT_EQ(coinbase.message, expectedMessage);
    // The fixed text takes 52 + 8 + 1 + 8 = 69 characters, so the two constants must fill the
    // other 128.
    EXPECT_EQ(coinbase.message.size(), 197u);
}

}  // namespace
