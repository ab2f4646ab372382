// Admission validates with no chain-state lock held; the re-check before the
// insertion must see whatever changed meanwhile. A clock probe runs each
// change at the moment the validation reads the clock, so every interleaving
// below happens for certain. Then admissions, real block acceptance with its
// mempool cleaning, relay batches and fee queries run together on several
// threads (the program `make test-tsan` runs under ThreadSanitizer), and the
// chain and the pool must come out consistent.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chain/mempool/MempoolLimits.h"
#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/fork_chains.h"
#include "support/mempool_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/ClockSeam.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::kMempoolBaseHeight;
using orvane::test::MempoolFixture;
using orvane::test::signedPayment;
using orvane::testkit::addressOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::Coin;
using orvane::testkit::coinOf;

constexpr int kPayments = 8;

// Runs `admission` while `change` runs once, inside its validation; false
// when the validation never read the clock.
bool runDuringValidation(const std::function<void()>& admission, const std::function<void()>& change) {
    std::atomic<bool> done{false};
    const orvane::testkit::ScopedClockProbe probe([&] {
        if (!done.exchange(true)) change();
    });
    admission();
    return done.load();
}

std::vector<std::string> idsOf(const std::vector<Transaction>& txs) {
    std::vector<std::string> ids;
    for (const Transaction& tx : txs) ids.push_back(tx.id);
    return ids;
}

// ---- The re-check, on the stand-in chain state ------------------------------

const Coin& standInCoin() {
    static const Coin coin = coinOf(0, '5', 0, 5000000, kMempoolBaseHeight - 100);
    return coin;
}

const Transaction& payment() {
    static const Transaction tx = signedPayment(standInCoin());
    return tx;
}

const Transaction& conflictingPayment() {
    static const Transaction tx = signedPayment(standInCoin(), "the same coin, another payment");
    return tx;
}

class MempoolRace : public MempoolFixture {
protected:
    // A node on an empty store (a stand-in block stored by an earlier case
    // would be a chain without its genesis block) over the stand-in base.
    void startAfresh() {
        node->setNetworkNode(nullptr);
        node.reset();
        std::filesystem::remove_all(dbPath());
        node = openNodeQuietly();
        node->setNetworkNode(&network);
        installBase(orvane::testkit::viewOf({standInCoin()}));
    }
};

TEST_F(MempoolRace, TheRecheckSeesWhatChangedDuringValidation) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool admitted;
        std::vector<std::string> pool;
    };
    const Case cases[] = {
        {"a block is accepted", [this] { (void)acceptBlockStandIn(); }, false, {}},
        {"the tip's state is replaced at the same height",
         [this] {
             const std::lock_guard chainLock(node->chainMutex);
             node->latestBlock.stateRoot = std::string(64, '0');
         },
         false, {}},
        {"a conflicting payment is admitted",
         [this] { EXPECT_TRUE(node->addPendingTransaction(conflictingPayment(), true)); }, false,
         {conflictingPayment().id}},
        {"the same payment is admitted", [this] { EXPECT_TRUE(node->addPendingTransaction(payment(), true)); }, true,
         {payment().id}},
        {"the byte budget fills up",
         [this] {
             const std::lock_guard lock(node->mempoolMutex);
             node->pendingTransactionBytes = MempoolLimits::kMaxBytes;
         },
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        const size_t broadcastBefore = network.broadcastTransactions().size();
        std::string log;
        bool admitted = false;
        EXPECT_TRUE(runDuringValidation([&] { admitted = admit(payment(), true, &log); }, c.change))
            << "the validation never read the clock";
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(log.find("[MEMPOOL"), std::string::npos) << log;  // a change seen by the re-check is quiet
        EXPECT_EQ(idsOf(node->getPendingTransactions()), c.pool);
        // Whatever is pooled was broadcast once, by whichever admission pooled it.
        EXPECT_EQ(network.broadcastTransactions().size() - broadcastBefore, c.pool.size());
    }
}

// ---- Real block acceptance on a stored chain --------------------------------

// A chain whose coinbases pay identity 0, stored up to a height where the
// first kPayments of them are mature, the blocks that follow it, and two
// signed payments from each of those coinbases that spend it differently.
// Built once per program.
struct SpendableChain {
    ChainBuilder stored;
    ChainBuilder extended;  // `stored` and kLaterBlocks more
    std::vector<Transaction> payments;
    std::vector<Transaction> rivals;  // rivals[i] spends what payments[i] spends
};

constexpr int kStoredHeight = Block::COINBASE_MATURITY + 10;
constexpr int kLaterBlocks = 6;

const SpendableChain& spendableChain() {
    static const SpendableChain made = [] {
        ChainBuilder::Options options;
        options.minerAddress = addressOf(0);
        SpendableChain chain{ChainBuilder(options), {}, {}, {}};
        chain.stored.addBlocks(kStoredHeight);
        chain.extended = chain.stored;
        chain.extended.addBlocks(kLaterBlocks);
        for (int i = 0; i < kPayments; ++i) {
            const Block& block = chain.stored.blocks().at(static_cast<size_t>(i) + 1);
            const UTXOPointer outpoint{block.transactions.at(0).id, 0};
            const Coin coinbase{outpoint, chain.stored.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)};
            chain.payments.push_back(signedPayment(coinbase));
            chain.rivals.push_back(signedPayment(coinbase, "a rival spend"));
        }
        return chain;
    }();
    return made;
}

const Transaction& chainPayment(int which) { return spendableChain().payments.at(static_cast<size_t>(which)); }
const Transaction& rivalPayment(int which) { return spendableChain().rivals.at(static_cast<size_t>(which)); }

const Block& laterBlock(int which) {
    return spendableChain().extended.blocks().at(static_cast<size_t>(kStoredHeight + 1 + which));
}

class BlockAcceptanceRace : public orvane::test::ForkFixture {
protected:
    void SetUp() override {
        openOn(spendableChain().stored);
        node->setNetworkNode(&network);
    }
    void TearDown() override {
        if (node) node->setNetworkNode(nullptr);
    }

    [[nodiscard]] bool accept(const Block& block) {
        const orvane::test::StderrCapture quiet;
        return node->addBlock(block);
    }

    orvane::testkit::RecordingNetwork network;
};

TEST_F(BlockAcceptanceRace, APaymentRefusedForABlockAcceptedMeanwhileIsAdmittedWhenOfferedAgain) {
    bool admitted = true;
    bool blockAccepted = false;
    const std::string log = orvane::test::stderrOf([&] {
        EXPECT_TRUE(runDuringValidation([&] { admitted = node->addPendingTransaction(chainPayment(0), true); },
                                        [&] { blockAccepted = node->addBlock(laterBlock(0)); }));
    });
    ASSERT_TRUE(blockAccepted) << log;
    EXPECT_FALSE(admitted);
    EXPECT_EQ(log.find("[MEMPOOL"), std::string::npos) << log;
    EXPECT_TRUE(node->getPendingTransactions().empty());

    // Against the new tip the same payment is good, and the next block's
    // cleaning keeps it.
    EXPECT_TRUE(orvane::test::stderrOf([&] { EXPECT_TRUE(node->addPendingTransaction(chainPayment(0), true)); })
                    .find("added to pending pool") != std::string::npos);
    ASSERT_TRUE(accept(laterBlock(1)));
    EXPECT_EQ(idsOf(node->getPendingTransactions()), std::vector<std::string>{chainPayment(0).id});
    EXPECT_EQ(network.broadcastTransactionIds(), std::vector<std::string>{chainPayment(0).id});
}

// Four threads offer every coin's payment in two pairs, each pair offering
// the first and the rival spend of the same coin side by side (retrying a refusal a few times; even
// coins relayed at once, odd ones deferred), while one thread accepts blocks
// through the real door and one drains relay batches and reads the fee
// figures. Afterwards the chain is the extended one, each coin is spent by
// exactly one pooled transaction, the byte count matches the pool, and each
// pooled transaction reached the network exactly once, by its own path, and
// nothing else did.
TEST_F(BlockAcceptanceRace, ConcurrentAdmissionsBlocksAndRelayLeaveAConsistentState) {
    (void)spendableChain();  // signed before the threads start
    std::mutex relayedMutex;
    std::map<std::string, int> relayed;  // relayedMutex
    const auto drainBatch = [&] {
        const DeferredRelayBatch batch = node->takeDeferredRelayBatch();
        for (const Transaction& tx : batch.transactions) {
            if (!node->isDeferredRelayCurrent(tx.id, batch.generation)) continue;
            node->finishDeferredRelay(tx.id, batch.generation, true);
            const std::lock_guard lock(relayedMutex);
            ++relayed[tx.id];
        }
        return !batch.transactions.empty();
    };

    std::vector<bool> blocksAccepted(kLaterBlocks, false);
    (void)orvane::test::stderrOf([&] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> admitters;
        for (int t = 0; t < 4; ++t) {
            admitters.emplace_back([&, t] {
                for (int k = 0; k < kPayments; ++k) {
                    const int which = (k + 2 * (t / 2)) % kPayments;  // threads 0 and 1 side by side, 2 and 3 too
                    const Transaction& tx = t % 2 == 0 ? chainPayment(which) : rivalPayment(which);
                    // A block accepted meanwhile refuses quietly; a rival in the pool for good.
                    for (int attempt = 0; attempt < 10 && !node->addPendingTransaction(tx, which % 2 == 0); ++attempt) {
                    }
                }
            });
        }
        std::thread blocks([&] {
            for (int i = 0; i < kLaterBlocks; ++i) {
                blocksAccepted[static_cast<size_t>(i)] = node->addBlock(laterBlock(i));
                std::this_thread::yield();
            }
        });
        std::thread reader([&] {
            while (!stop) {
                (void)drainBatch();
                (void)node->getRecommendedFeePerByte();
                (void)node->calculateTransactionFee(chainPayment(1));
                (void)node->getMempoolSize();
                std::this_thread::yield();
            }
        });
        for (std::thread& admitter : admitters) admitter.join();
        blocks.join();
        stop = true;
        reader.join();
    });
    while (drainBatch()) {
    }

    EXPECT_EQ(blocksAccepted, std::vector<bool>(kLaterBlocks, true));
    EXPECT_EQ(node->latestBlock.hash, spendableChain().extended.tip().hash);
    {
        const std::lock_guard lock(node->utxoMutex);
        EXPECT_EQ(node->utxoSet, spendableChain().extended.utxoSet());
    }

    const std::vector<Transaction> pool = node->getPendingTransactions();
    std::set<std::string> ids;
    std::set<UTXOPointer> spent;
    for (const Transaction& tx : pool) {
        EXPECT_TRUE(ids.insert(tx.id).second) << "pooled twice: " << tx.id;
        for (const TransactionInput& input : tx.inputs) {
            EXPECT_TRUE(spent.insert({input.previousTxId, input.outputIndex}).second) << "spent twice";
        }
    }
    std::map<std::string, int> broadcast;
    for (const std::string& id : network.broadcastTransactionIds()) ++broadcast[id];
    EXPECT_EQ(pool.size(), static_cast<size_t>(kPayments)) << "one spend of each coin";
    for (int i = 0; i < kPayments; ++i) {
        SCOPED_TRACE("coin " + std::to_string(i));
        for (const Transaction* tx : {&chainPayment(i), &rivalPayment(i)}) {
            const int sent = ids.contains(tx->id) ? 1 : 0;
            EXPECT_EQ(broadcast[tx->id], i % 2 == 0 ? sent : 0);
            EXPECT_EQ(relayed[tx->id], i % 2 == 0 ? 0 : sent);
        }
    }
    const std::lock_guard lock(node->mempoolMutex);
    EXPECT_EQ(node->pendingTransactionBytes, node->calculatePendingTransactionBytesUnsafe());
    EXPECT_TRUE(node->deferredRelayQueue.empty());
    EXPECT_TRUE(node->deferredRelayInFlight.empty());
}

}  // namespace
