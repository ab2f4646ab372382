/*
 * Checks how applying a block edits a UTXO set in place: spent outputs leave, and new ones enter
 * under the transaction id and their position, with the block's height and a coinbase or change
 * flag. Small builders make the transactions and blocks, and the tests compare the updated set
 * with entries written out by hand. Ids are short labels and amounts need not balance, since only
 * the bookkeeping of the set is under test.
 */
#include "chain/utxo/UtxoSetUpdate.h"

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"

namespace {

const std::string kAlice(40, 'a');
const std::string kBob(40, 'b');
const std::string kCarol(40, 'c');

// Leaves the inputs empty, which sets it apart from spend(): a spend standing first in its block
// is still expected to give outputs without the coinbase flag.
Transaction coinbase(const std::string& id, const std::string& to, int64_t amount) {
    Transaction tx;
    tx.id = id;
    tx.outputs.emplace_back(amount, to);
    return tx;
}

Transaction spend(const std::string& id, std::vector<UTXOPointer> from, std::vector<TransactionOutput> to) {
    Transaction tx;
    tx.id = id;
    for (const UTXOPointer& outpoint : from) tx.inputs.push_back({outpoint.txid, outpoint.outputIndex, 0});
    tx.outputs = std::move(to);
    tx.witnesses.resize(1);
    return tx;
}

Block blockAt(int32_t height, std::vector<Transaction> transactions) {
    Block block(height, 1800000000, "", std::string(64, '0'));
    block.transactions = std::move(transactions);
    return block;
}

// A set where Alice holds two outputs and Bob one, all from block 5.
UTXOSet walletSet() {
    return {
        {{"f1", 0}, {100, kAlice, 5, false, false}},
        {{"f1", 1}, {200, kAlice, 5, false, false}},
        {{"f2", 0}, {300, kBob, 5, true, false}},
    };
}

TEST(UtxoSetUpdate, BlockZeroChangesNothing) {
    UTXOSet set = walletSet();
    UtxoSetUpdate::applyBlock(Genesis::buildAlphaBlock(), set);
    EXPECT_EQ(set, walletSet());

    // Block 0 is recognised by its height, not by its contents.
    UtxoSetUpdate::applyBlock(blockAt(0, {coinbase("c0", kAlice, 1)}), set);
    // Treated like a later block, this one would have added c0:0 with amount 1.
    EXPECT_EQ(set, walletSet());
}

TEST(UtxoSetUpdate, CoinbaseOutputsEnterAtTheBlockHeight) {
    UTXOSet set;
    Transaction reward = coinbase("c7", kAlice, 10000000000);
    reward.outputs.emplace_back(5, kAlice);
    UtxoSetUpdate::applyBlock(blockAt(7, {reward}), set);
    const UTXOSet expected = {
        {{"c7", 0}, {10000000000, kAlice, 7, true, false}},
        {{"c7", 1}, {5, kAlice, 7, true, false}},
    };
    EXPECT_EQ(set, expected);
}

// The change flag marks an output that pays back the one owner of all inputs.
TEST(UtxoSetUpdate, MarksChangeOnlyForTheSingleOwnerOfAllInputs) {
    // Only the first case has one known owner for all inputs. Bob's f2:0 breaks that in the
    // second, and in the third ff:9 has no entry and so no owner to compare.
    const struct {
        const char* label;
        std::vector<UTXOPointer> inputs;
        bool firstOutputIsChange;  // the first output pays Alice, the second Carol
    } cases[] = {
        {"all inputs Alice's", {{"f1", 0}, {"f1", 1}}, true},
        {"inputs of Alice and Bob", {{"f1", 0}, {"f2", 0}}, false},
        {"an input that is not in the set", {{"f1", 0}, {"ff", 9}}, false},
    };
    for (const auto& c : cases) {
        UTXOSet set = walletSet();
        UtxoSetUpdate::applyBlock(blockAt(9, {spend("t9", c.inputs, {{50, kAlice}, {40, kCarol}})}), set);
        for (const UTXOPointer& input : c.inputs) EXPECT_EQ(set.count(input), 0u) << c.label;
        EXPECT_EQ(set.at({"t9", 0}), (UTXOInfo{50, kAlice, 9, false, c.firstOutputIsChange})) << c.label;
        EXPECT_EQ(set.at({"t9", 1}), (UTXOInfo{40, kCarol, 9, false, false})) << c.label;
    }
}

// A block that spends an output the set does not hold is applied all the
// same: checking inputs is the validators' business.
TEST(UtxoSetUpdate, SpendingAMissingOutputStillAddsTheOutputs) {
    UTXOSet set = walletSet();
    UtxoSetUpdate::applyBlock(blockAt(9, {spend("t9", {{"missing", 0}}, {{70, kBob}})}), set);
    UTXOSet expected = walletSet();
    // Not change, although Bob already holds f2:0: the only input has no entry, so its owner is
    // unknown.
    expected[{"t9", 0}] = {70, kBob, 9, false, false};
    EXPECT_EQ(set, expected);
}

TEST(UtxoSetUpdate, LaterTransactionsSeeEarlierOnesOfTheSameBlock) {
    UTXOSet set = walletSet();
    // t1 spends c12:0 and t2 spends t1:1, so neither output is left at the end. Bob owned c12:0,
    // which makes t1:1 his change, and therefore t2:0 is change again. Owners looked up in the set
    // as it was before the block would not be found.
    const Block block = blockAt(12, {
                                        coinbase("c12", kBob, 1000),
                                        spend("t1", {{"c12", 0}}, {{600, kCarol}, {400, kBob}}),
                                        spend("t2", {{"t1", 1}}, {{400, kBob}}),
                                    });
    UtxoSetUpdate::applyBlock(block, set);
    UTXOSet expected = walletSet();
    expected[{"t1", 0}] = {600, kCarol, 12, false, false};
    expected[{"t2", 0}] = {400, kBob, 12, false, true};
    EXPECT_EQ(set, expected);
}

TEST(UtxoSetUpdate, AnOutputOverwritesAnEntryUnderItsOutpoint) {
    UTXOSet set = walletSet();
    // The coinbase reuses the id f1 but has a single output, so f1:0 turns from Alice's 100 into
    // Carol's 9 while f1:1 stays.
    UtxoSetUpdate::applyBlock(blockAt(13, {coinbase("f1", kCarol, 9)}), set);
    EXPECT_EQ(set.at({"f1", 0}), (UTXOInfo{9, kCarol, 13, true, false}));
    EXPECT_EQ(set.at({"f1", 1}), walletSet().at({"f1", 1}));
}

}  // namespace
