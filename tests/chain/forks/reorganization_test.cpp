// Reorganisations with payments on both branches, mined under the
// proof-of-work seam: the losing branch's payments go back to the mempool
// with deferred relay unless the winning branch confirmed them or spent their
// inputs, the former mempool is judged again against the new chain, a branch
// that repeats a transaction id of the kept chain is refused, and a store
// failure after the switching batch leaves store and memory on the new chain.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fork_chains.h"
#include "testkit/FaultyStore.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::branchOptions;
using orvane::testkit::ChainBuilder;
using orvane::test::StderrCapture;

constexpr int64_t kFee = 2000000;
// The kept chain: coinbases at heights 1 to 5 pay identity 0 and are mature
// for a block at the height above it.
constexpr int32_t kForkHeight = Block::COINBASE_MATURITY + 5;

// Two branches above one kept chain, built once for the program (signing is slow).
struct PaymentBranches {
    ChainBuilder kept;
    ChainBuilder losing;   // kept + one block paying paysA, paysB and inBoth
    ChainBuilder winning;  // kept + a block paying respendsB and confirmedLater, and one paying inBoth
    Transaction paysA;           // coin 1; only the losing branch holds it
    Transaction paysB;           // coin 2; the winning branch spends that coin otherwise
    Transaction respendsB;       // coin 2 to another payee
    Transaction waitsInMempool;  // coin 3; pooled before the switch, in neither branch
    Transaction confirmedLater;  // coin 4; pooled before the switch, confirmed by the winning branch
    Transaction inBoth;          // coin 5; one block higher on the winning branch
};

orvane::testkit::Coin coinbaseCoin(const ChainBuilder& chain, int32_t height) {
    const Transaction& coinbase = chain.blocks()[height].transactions.front();
    const UTXOPointer outpoint{coinbase.id, 0};
    return {outpoint, chain.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)};
}

Transaction pay(const ChainBuilder& chain, int32_t coinHeight, size_t payee, const std::string& message) {
    const orvane::testkit::Coin coin = coinbaseCoin(chain, coinHeight);
    return orvane::testkit::signSpend({.coins = {coin},
                                       .outputs = {{coin.info.amount - kFee, orvane::testkit::addressOf(payee)}},
                                       .timestamp = chain.tip().timestamp,
                                       .message = message});
}

const PaymentBranches& paymentBranches() {
    static const PaymentBranches built = [] {
        PaymentBranches b;
        b.kept = ChainBuilder({.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = ""});
        b.kept.addBlocks(kForkHeight);
        b.paysA = pay(b.kept, 1, 1, "a");
        b.paysB = pay(b.kept, 2, 1, "b");
        b.respendsB = pay(b.kept, 2, 2, "b again");
        b.waitsInMempool = pay(b.kept, 3, 1, "d");
        b.confirmedLater = pay(b.kept, 4, 1, "e");
        b.inBoth = pay(b.kept, 5, 1, "c");
        b.losing = b.kept;
        b.losing.addBlockSpending({b.paysA, b.paysB, b.inBoth});
        b.winning = b.kept.branchAt(kForkHeight, branchOptions("winner"));
        b.winning.addBlockSpending({b.respendsB, b.confirmedLater});
        b.winning.addBlockSpending({b.inBoth});
        return b;
    }();
    return built;
}

class ReorganizationTest : public orvane::test::ForkFixture {
protected:
    std::string resolve() {
        const StderrCapture capture;
        node->tryConnectOrphans();
        return capture.text();
    }

    void admitAll(const std::vector<Transaction>& txs) {
        const StderrCapture quiet;
        for (const Transaction& tx : txs) ASSERT_TRUE(node->addPendingTransaction(tx, false)) << tx.id;
    }

    [[nodiscard]] std::vector<std::string> pendingIds() const {
        std::vector<std::string> ids;
        for (const Transaction& tx : node->getPendingTransactions()) ids.push_back(tx.id);
        return ids;
    }
};

TEST_F(ReorganizationTest, TheLosingBranchsPaymentsReturnUnlessTheWinnerConfirmedOrSpentTheirInputs) {
    const PaymentBranches& b = paymentBranches();
    openOn(b.losing);
    admitAll({b.waitsInMempool, b.confirmedLater});

    pool(slice(b.winning, kForkHeight + 1, kForkHeight + 2));
    const std::string run = resolve();
    EXPECT_NE(run.find("[REORG] Returned 1 disconnected transaction(s) to the mempool."), std::string::npos) << run;
    // The losing block's payment first, then the former mempool in its order;
    // not paysB (its coin is spent), not inBoth and confirmedLater (in the
    // branch), not the coinbase.
    const std::vector<std::string> expected{b.paysA.id, b.waitsInMempool.id};
    EXPECT_EQ(pendingIds(), expected);
    {
        const std::lock_guard<std::mutex> lock(node->mempoolMutex);
        EXPECT_TRUE(node->deferredRelayQueue.contains(b.paysA.id)) << "returned payments wait for deferred relay";
    }
    EXPECT_EQ(stored(StoreKeys::txIndex(b.paysB.id)), "<missing>");
    // Deleted with the losing block and put again with the winning one: the put wins.
    EXPECT_EQ(stored(StoreKeys::txIndex(b.inBoth.id)), std::to_string(kForkHeight + 2));
    expectNodeFollows(b.winning);
}

// The batch is on disk before the mempool is saved: a failure of that later
// save must not turn the switch back in memory or purge the branch.
TEST_F(ReorganizationTest, AStoreFailureAfterTheSwitchingBatchLeavesStoreAndMemoryOnTheNewChain) {
    const PaymentBranches& b = paymentBranches();
    openOn(b.losing);
    pool(slice(b.winning, kForkHeight + 1, kForkHeight + 2));

    control->failKey(orvane::testkit::StoreCall::Put, LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS);
    const std::string run = resolve();
    EXPECT_NE(run.find("[ERROR Node] Failed to save persistent mempool: IO error: injected fault"), std::string::npos)
        << run;
    EXPECT_NE(run.find("[FORK-RESOLVER] Chain reorganization successful."), std::string::npos) << run;
    EXPECT_EQ(node->orphanStats.resolved, 2u);
    EXPECT_EQ(node->orphanStats.discarded, 0u);
    EXPECT_EQ(pendingIds(), std::vector<std::string>{b.paysA.id});
    control->clearFaults();
    expectNodeFollows(b.winning);
}

// Repeating a coinbase of the kept chain would pass block validation (its
// outputs land on the entry already there) and overwrite a spendable coin.
TEST_F(ReorganizationTest, ABranchRepeatingATransactionIdOfTheKeptChainIsRefusedAndPurged) {
    ChainBuilder chain;
    chain.addBlocks(3);
    ChainBuilder rival = chain.branchAt(2, branchOptions("rival"));
    Block repeats = rival.makeNextBlock();
    repeats.transactions.front() = chain.blocks()[1].transactions.front();
    repeats.finalizeMerkleRoot();
    UTXOSet after = rival.utxoSet();
    orvane::testkit::applyBlock(repeats, after);
    repeats.stateRoot = Node::calculateUtxoRoot(after);
    orvane::testkit::mineBlock(repeats);
    rival.append(repeats);
    rival.addBlock();
    openOn(chain);

    pool(slice(rival, 3, 4));
    const std::string run = resolve();
    EXPECT_NE(run.find("[REORG] Rejected branch reusing transaction id " +
                       chain.blocks()[1].transactions.front().id.substr(0, 12) + "... at block #3."),
              std::string::npos)
        << run;
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(node->orphanStats.discarded, 2u);
    expectNodeFollows(chain);
}

}  // namespace
