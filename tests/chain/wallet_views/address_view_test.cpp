// The unsettled transactions of an address: a payment built on a seam chain
// and mined, a second payment still pooled and the recent coinbases, in the
// listing order; the five-block window at both ends of the chain; and the
// pool-only cases (light-wallet base, empty chain, spends of pooled outputs).
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/wallet_chain.h"
#include "testkit/ClockSeam.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::chainPayingAlice;
using orvane::test::cheapSpend;
using orvane::test::stuffPool;
using orvane::testkit::addressOf;
using orvane::testkit::fixtureWallet;

constexpr int64_t kOrv = Block::ONE_ORV;
constexpr int64_t kFee = 2000000;

// (block height, confirmations) of each listed entry, in list order.
using Placement = std::vector<std::pair<int32_t, int32_t>>;

Placement placementOf(const std::vector<Node::PendingTransactionInfo>& list) {
    Placement placed;
    for (const Node::PendingTransactionInfo& entry : list) placed.emplace_back(entry.blockHeight, entry.confirmations);
    return placed;
}

Transaction stamped(Transaction tx, int64_t timestamp) {
    tx.timestamp = timestamp;
    tx.id = tx.calculateId();
    return tx;
}

class AddressViewTest : public orvane::test::WalletChainFixture {};

TEST_F(AddressViewTest, ListsPooledThenMinedPaymentsAndRecentCoinbasesInOrder) {
    const orvane::testkit::ChainBuilder& chain = chainPayingAlice(200);
    openOnChain(chain.blocks());
    const Wallet& alice = fixtureWallet(0);
    std::string log;

    // A payment to bob with change, mined in block 201 (whose coinbase is newer).
    Transaction mined;
    {
        const orvane::testkit::ScopedChainTime clock(chain.tip().timestamp + 100);
        ASSERT_TRUE(send(alice, addressOf(1), kOrv, kFee, &log)) << log;
        mined = node->getPendingTransactions().at(0);
    }
    const Block block = nextBlockWith({mined}, kFee);
    ASSERT_TRUE(node->addBlock(block));
    ASSERT_EQ(node->getMempoolSize(), 0U);

    // A pooled payment to carol from the confirmed change and the coinbase matured by block 201.
    Transaction pooled;
    {
        const orvane::testkit::ScopedChainTime clock(block.timestamp + 100);
        ASSERT_TRUE(send(alice, addressOf(2), 15 * kOrv, kFee, &log)) << log;
        pooled = node->getPendingTransactions().at(0);
    }

    const std::vector<Node::PendingTransactionInfo> list = node->getAllPendingTransactionsFor(addressOf(0));
    EXPECT_EQ(placementOf(list), (Placement{{-1, 0}, {201, 1}, {201, 1}, {200, 2}, {199, 3}, {198, 4}, {197, 5}}));
    ASSERT_EQ(list.size(), 7U);
    EXPECT_EQ(list[0].tx, pooled);
    EXPECT_EQ(list[0].status, "[WAIT] In Mempool");
    EXPECT_EQ(list[1].tx, block.transactions[0]) << "the newer coinbase first";
    EXPECT_EQ(list[2].tx, mined);
    EXPECT_EQ(list[2].status, "[CONFIRMING] 1/6 confirmations");
    EXPECT_EQ(list[6].status, "[CONFIRMING] 5/6 confirmations");
    EXPECT_EQ(list[6].tx, chain.blocks()[197].transactions[0]);

    const std::vector<Node::PendingTransactionInfo> bobs = node->getAllPendingTransactionsFor(addressOf(1));
    ASSERT_EQ(bobs.size(), 1U);
    EXPECT_EQ(bobs[0].tx, mined);
    const std::vector<Node::PendingTransactionInfo> carols = node->getAllPendingTransactionsFor(addressOf(2));
    ASSERT_EQ(carols.size(), 1U);
    EXPECT_EQ(carols[0].tx, pooled);
}

TEST_F(AddressViewTest, ScansTheLastFiveBlocksDownToBlockZero) {
    const std::string genesisPayee = chainPayingAlice(10).blocks()[0].transactions[0].outputs[0].receiverAddress;
    struct Case {
        int32_t tip;
        std::string address;
        Placement expected;
        bool lightWallet = false;  // a light-wallet state above the tip: no block is scanned
    };
    // Ascending tips: each case writes its chain over the last one's store.
    const Case cases[] = {
        {2, addressOf(0), {{2, 1}, {1, 2}}},
        {2, genesisPayee, {{0, 3}}},
        {5, genesisPayee, {}},
        {10, addressOf(0), {{10, 1}, {9, 2}, {8, 3}, {7, 4}, {6, 5}}},
        {10, addressOf(0), {}, true},
    };
    for (const Case& c : cases) {
        const std::vector<Block>& blocks = chainPayingAlice(10).blocks();
        openOnChain(std::vector<Block>(blocks.begin(), blocks.begin() + c.tip + 1));
        if (c.lightWallet) {
            const std::lock_guard chainLock(node->chainMutex);
            const std::lock_guard utxoLock(node->utxoMutex);
            node->lightWalletUtxoSet = node->utxoSet;
            node->lightWalletHeight = c.tip + 10;
        }
        EXPECT_EQ(placementOf(node->getAllPendingTransactionsFor(c.address)), c.expected)
            << "tip " << c.tip << " address " << c.address << " light wallet " << c.lightWallet;
    }
}

TEST_F(AddressViewTest, PoolOnlyCases) {
    const std::string alice = addressOf(0);
    const UTXOPointer coin{std::string(64, 'a'), 0};
    // Alice spends her coin with change to herself, a second transaction spends
    // that change to carol, and a third pays alice from elsewhere.
    const Transaction older = stamped(cheapSpend({coin}, {{alice, 3 * kOrv}}), 100);
    const Transaction fromPooled = stamped(cheapSpend({{older.id, 0}}, {{addressOf(2), kOrv}}), 300);
    const Transaction newer = stamped(cheapSpend({{std::string(64, 'b'), 0}}, {{alice, kOrv}}), 200);

    // An empty chain lists nothing, whatever the pool holds.
    stuffPool(*node, {older, fromPooled, newer});
    EXPECT_TRUE(node->getAllPendingTransactionsFor(alice).empty());

    installBase({{coin, UTXOInfo{5 * kOrv, alice, 900, false, false}}});
    std::vector<Node::PendingTransactionInfo> list = node->getAllPendingTransactionsFor(alice);
    ASSERT_EQ(list.size(), 2U) << "a spend of a pooled output pays elsewhere: not alice's";
    EXPECT_EQ(list[0].tx, newer);
    EXPECT_EQ(list[1].tx, older);
    EXPECT_TRUE(node->getAllPendingTransactionsFor("").empty());

    // With a light-wallet base only the pool is listed, against that base.
    {
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        node->lightWalletUtxoSet = {{UTXOPointer{std::string(64, 'b'), 0}, UTXOInfo{kOrv, alice, 950, false, false}}};
        node->lightWalletHeight = 2000;
    }
    list = node->getAllPendingTransactionsFor(alice);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].tx, newer);
    EXPECT_EQ(list[0].status, "[WAIT] In Mempool");
    EXPECT_EQ(list[1].tx, older) << "pays alice, though its input is unknown to the light-wallet base";
}

}  // namespace
