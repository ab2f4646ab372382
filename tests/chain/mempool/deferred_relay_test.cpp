// The deferred-relay queue: which queued transactions a batch carries
// (parents first, at most 4 and 10 MiB, none in flight), how finishing and
// parent queueing move ids between the sets, the lazy pruning of ids whose
// transactions left the mempool, and the relay generation that voids every
// batch taken before a rebuild. The sets are arranged directly over a pool of
// cheap transactions; one flow goes through admission and the recording
// network.
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/mempool_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::cheapBulky;
using orvane::test::cheapChain;
using orvane::test::cheapSpend;
using orvane::test::MempoolFixture;
using orvane::test::stuffPool;
using orvane::testkit::addressOf;
using Ids = std::unordered_set<std::string>;

// Each tag fills the whole 64-character id of the spent output, so transactions with different
// tags share no input and none is another's parent. The result depends on the tag alone: a later
// call with the same tag gives the same id, which the pruning test uses to name the transaction it
// pooled.
Transaction independent(char tag) { return cheapSpend({{std::string(64, tag), 0}}, {{addressOf(1), 1000000}}); }

std::vector<std::string> idsOf(const std::vector<Transaction>& txs) {
    std::vector<std::string> ids;
    for (const Transaction& tx : txs) ids.push_back(tx.id);
    return ids;
}

// Fixture that writes the relay sets by hand, so a test can start from any combination of queue,
// family and in-flight ids without going through admission.
class DeferredRelay : public MempoolFixture {
protected:
    // Pools the transactions and queues those whose positions are listed
    // (queue and family together, as admission does).
    void poolAndQueue(const std::vector<Transaction>& pool, const std::vector<size_t>& queued) {
        stuffPool(*node, pool);
        const std::lock_guard lock(node->mempoolMutex);
        for (const size_t i : queued) {
            // Nothing is marked in flight here; a test that needs that adds the ids itself, and
            // they stay in the queue as well.
            node->deferredRelayQueue.insert(pool[i].id);
            node->deferredRelayFamily.insert(pool[i].id);
        }
    }
    // What a rebuild of the mempool does to the relay state.
    void startNewGeneration() {
        // The pool itself is left as it was. Clearing the sets and raising the number happen under
        // one lock, so nobody holding the mutex sees empty sets with the old generation.
        const std::lock_guard lock(node->mempoolMutex);
        node->deferredRelayQueue.clear();
        node->deferredRelayFamily.clear();
        node->deferredRelayInFlight.clear();
        ++node->deferredRelayGeneration;
    }
};

// The pool holds a transaction that is not queued, and still the batch lists no ids: with an empty
// queue the pooled ids are not collected, unlike in the table below. Generation 7 tells a copied
// value from a default zero.
TEST_F(DeferredRelay, EmptyQueueGivesAnEmptyBatchOfTheCurrentGeneration) {
    stuffPool(*node, {independent('1')});
    node->deferredRelayGeneration = 7;
    const DeferredRelayBatch batch = node->takeDeferredRelayBatch();
    EXPECT_EQ(batch.generation, 7u);
    EXPECT_TRUE(batch.transactions.empty());
    EXPECT_TRUE(batch.txids.empty());
}

// One row of the batch table. Every list holds positions in the row's own pool; the order of the
// queued positions means nothing, because they go into an unordered set.
struct Selection {
    std::string name;
    std::vector<Transaction> pool;
    std::vector<size_t> queued;
    std::vector<size_t> inFlight;
    std::vector<size_t> expected;  // positions in the pool, in batch order
};

std::vector<Selection> selections() {
    // Three transactions in a line, each spending the one before: position 0 is the parent of 1,
    // and 1 of 2.
    const std::vector<Transaction> chain = cheapChain({std::string(64, '9'), 0}, addressOf(0), 3);
    const Transaction big1 = cheapBulky(127, '6');  // about 6 MiB each
    const Transaction big2 = cheapBulky(127, '7');
    const Transaction tooBig = cheapBulky(211, '8');
    std::vector<Transaction> five;
    // One more than a batch may carry, so the count limit has something to leave behind.
    for (const char tag : {'1', '2', '3', '4', '5'}) five.push_back(independent(tag));
    std::vector<Transaction> chainAndOther = chain;
    chainAndOther.push_back(independent('4'));
    // Two rows look alike but differ. With two 6 MiB transactions the first is taken, the second
    // would make 12 MiB and ends the walk, so even the small third one stays behind. A transaction
    // that exceeds 10 MiB by itself is skipped and the walk goes on to position 1. In the row with
    // a parent in flight, 1 waits for 0 and 2 waits for 1, which leaves only 3.
    return {
        {"parents before children in one batch", chain, {0, 1, 2}, {}, {0, 1, 2}},
        {"children wait for a parent in flight", chainAndOther, {0, 1, 2, 3}, {0}, {3}},
        {"a parent that is not queued holds nothing back", chain, {1, 2}, {}, {1, 2}},
        {"at most four, in mempool order", five, {4, 3, 2, 1, 0}, {}, {0, 1, 2, 3}},
        {"the byte limit ends the walk", {big1, big2, independent('1')}, {0, 1, 2}, {}, {0}},
        {"a transaction above 10 MiB is passed over", {tooBig, independent('1')}, {0, 1}, {}, {1}},
        {"unqueued and in-flight transactions stay out", five, {1, 3, 4}, {3}, {1, 4}},
    };
}

class BatchSelection : public DeferredRelay, public testing::WithParamInterface<Selection> {};

TEST_P(BatchSelection, TakesTheQueuedTransactionsThatMayGoNow) {
    const Selection& c = GetParam();
    poolAndQueue(c.pool, c.queued);
    for (const size_t i : c.inFlight) node->deferredRelayInFlight.insert(c.pool[i].id);
    node->deferredRelayGeneration = 3;

    const DeferredRelayBatch batch = node->takeDeferredRelayBatch();
    std::vector<std::string> expected;
    // Taking a batch adds to the in-flight set and replaces nothing: the ids already there must
    // remain, joined by those just taken.
    Ids inFlight;
    for (const size_t i : c.inFlight) inFlight.insert(c.pool[i].id);
    for (const size_t i : c.expected) {
        expected.push_back(c.pool[i].id);
        inFlight.insert(c.pool[i].id);
    }
    EXPECT_EQ(idsOf(batch.transactions), expected);
    EXPECT_EQ(batch.generation, 3u);
    const std::vector<std::string> all = idsOf(c.pool);
    EXPECT_EQ(batch.txids, Ids(all.begin(), all.end()));  // every pooled id, taken or not
    EXPECT_EQ(node->deferredRelayInFlight, inFlight);
}

// Googletest accepts only letters, digits and underscores in a parameter name, so each other
// character becomes an underscore: "at most four, in mempool order" turns into
// "at_most_four__in_mempool_order". Row names must stay distinct after this change.
INSTANTIATE_TEST_SUITE_P(Table, BatchSelection, testing::ValuesIn(selections()),
                         [](const testing::TestParamInfo<Selection>& info) {
                             std::string name;
                             for (const char c : info.param.name) name += std::isalnum(c) ? c : '_';
                             return name;
                         });

TEST_F(DeferredRelay, TakingABatchPrunesIdsThatLeftTheMempool) {
    poolAndQueue({independent('1')}, {0});
    {
        const std::lock_guard lock(node->mempoolMutex);
        // "relayed" sits in the family alone, the state a successful relay leaves behind;
        // "confirmed" sits in all three sets. Neither id is pooled, so both must go.
        node->deferredRelayFamily.insert({"confirmed", "relayed"});
        node->deferredRelayQueue.insert("confirmed");
        node->deferredRelayInFlight.insert("confirmed");
    }
    (void)node->takeDeferredRelayBatch();
    const std::string kept = independent('1').id;
    EXPECT_EQ(node->deferredRelayFamily, Ids{kept});
    EXPECT_EQ(node->deferredRelayQueue, Ids{kept});
    // The kept id was not in flight before the call; it is here because the batch has just taken
    // it.
    EXPECT_EQ(node->deferredRelayInFlight, Ids{kept});
}

// The in-flight mark goes in every case. The id stays queued only if the relay failed and the
// transaction is still pooled.
TEST_F(DeferredRelay, FinishingMovesTheIdByOutcome) {
    const Transaction pooled = independent('1');
    const Transaction gone = independent('2');  // never pooled: as if a block confirmed it
    struct Case {
        const char* name;
        const Transaction& tx;
        bool relayed;
        bool stillQueued;
    };
    const Case cases[] = {
        {"relayed", pooled, true, false},
        {"failed, still pooled", pooled, false, true},
        {"failed, left the mempool", gone, false, false},
    };
    stuffPool(*node, {pooled});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const std::lock_guard lock(node->mempoolMutex);
            // Assigning whole sets wipes what the previous case left, so the cases do not depend
            // on their order.
            node->deferredRelayQueue = {c.tx.id};
            node->deferredRelayFamily = {c.tx.id};
            node->deferredRelayInFlight = {c.tx.id};
        }
        node->finishDeferredRelay(c.tx.id, node->deferredRelayGeneration, c.relayed);
        EXPECT_TRUE(node->deferredRelayInFlight.empty());
        EXPECT_EQ(node->deferredRelayQueue.contains(c.tx.id), c.stillQueued);
        EXPECT_EQ(node->deferredRelayFamily, Ids{c.tx.id});  // its children stay deferred
    }
    // The failed relay is offered again by the next batch.
    node->deferredRelayQueue = {pooled.id};
    EXPECT_EQ(idsOf(node->takeDeferredRelayBatch().transactions), std::vector<std::string>{pooled.id});
}

TEST_F(DeferredRelay, QueuesOnlyTheParentsThatAreStillPooled) {
    installBase(orvane::testkit::viewOf({orvane::testkit::coinOf(0, 'c', 0, 5000000, 900)}));
    const Transaction parent = independent('1');  // relayed at once: not in the family
    // Two inputs, one from the pooled parent and one from a coin of the installed base; only the
    // first names a transaction that could still need relaying.
    const Transaction child = cheapSpend({{parent.id, 0}, {std::string(64, 'c'), 0}}, {{addressOf(2), 1000000}});
    stuffPool(*node, {parent, child});
    // A stale id that shows how far each call gets: the two ignored calls must leave it in place,
    // the effective one prunes it.
    node->deferredRelayFamily.insert("left the mempool");
    node->deferredRelayGeneration = 2;

    node->queueDeferredRelayParents(child.id, 1);  // an old generation
    node->queueDeferredRelayParents("unknown", 2);
    EXPECT_TRUE(node->deferredRelayQueue.empty());
    EXPECT_EQ(node->deferredRelayFamily, Ids{"left the mempool"});

    // Now the generation matches and the child is pooled. Its parent enters queue and family
    // together, while the child itself is added to neither.
    node->queueDeferredRelayParents(child.id, 2);
    EXPECT_EQ(node->deferredRelayQueue, Ids{parent.id});  // the confirmed coin needs no relay
    EXPECT_EQ(node->deferredRelayFamily, Ids{parent.id});
}

// After the first row each case breaks exactly one condition, so a check that is dropped fails a
// row of its own. The family stays empty throughout, which shows that the answer does not depend
// on it.
TEST_F(DeferredRelay, IsCurrentOnlyForAQueuedInFlightPooledIdOfThisGeneration) {
    const Transaction tx = independent('1');
    struct Case {
        const char* name;
        bool queued, inFlight, pooled;
        uint64_t generation;
        bool current;
    };
    const Case cases[] = {
        {"all hold", true, true, true, 5, true},
        {"older generation", true, true, true, 4, false},
        {"not queued", false, true, true, 5, false},
        {"not in flight", true, false, true, 5, false},
        {"left the mempool", true, true, false, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node->pendingTransactions = c.pooled ? std::vector<Transaction>{tx} : std::vector<Transaction>{};
        node->deferredRelayQueue = c.queued ? Ids{tx.id} : Ids{};
        node->deferredRelayInFlight = c.inFlight ? Ids{tx.id} : Ids{};
        node->deferredRelayGeneration = 5;
        EXPECT_EQ(node->isDeferredRelayCurrent(tx.id, c.generation), c.current);
    }
}

TEST_F(DeferredRelay, ANewGenerationVoidsEveryOlderBatch) {
    const std::vector<Transaction> chain = cheapChain({std::string(64, '9'), 0}, addressOf(0), 2);
    poolAndQueue(chain, {0, 1});
    const DeferredRelayBatch old = node->takeDeferredRelayBatch();
    ASSERT_EQ(old.transactions.size(), 2u);
    ASSERT_TRUE(node->isDeferredRelayCurrent(chain[0].id, old.generation));

    startNewGeneration();
    // The rebuild queued the child again, and a batch of the new generation carries it.
    node->deferredRelayQueue = {chain[1].id};
    node->deferredRelayFamily = {chain[1].id};
    node->deferredRelayInFlight = {chain[1].id};
    EXPECT_FALSE(node->isDeferredRelayCurrent(chain[1].id, old.generation));
    // With the current generation this call would take the id out of the queue and the in-flight
    // set, and the next would queue chain[0], which is still pooled. The three unchanged sets
    // below prove that both calls did nothing.
    node->finishDeferredRelay(chain[1].id, old.generation, true);
    node->queueDeferredRelayParents(chain[1].id, old.generation);
    EXPECT_EQ(node->deferredRelayQueue, Ids{chain[1].id});
    EXPECT_EQ(node->deferredRelayInFlight, Ids{chain[1].id});
    EXPECT_EQ(node->deferredRelayFamily, Ids{chain[1].id});
    EXPECT_TRUE(node->isDeferredRelayCurrent(chain[1].id, old.generation + 1));
}

// Through admission: deferred transactions reach no peer until the batch
// carries them, parent before child.
TEST_F(DeferredRelay, DeferredAdmissionsTravelInABatchNotAsBroadcasts) {
    const orvane::testkit::Coin coin = orvane::testkit::coinOf(0, 'a', 0, 5000000, 900);
    installBase(orvane::testkit::viewOf({coin}));
    const Transaction parent = orvane::test::signedPayment(coin);
    // The parent is not confirmed, so the coin it creates is described by hand: its output 1,
    // owned by the same wallet, at one height above the base.
    const Transaction child = orvane::test::signedPayment(
        {UTXOPointer{parent.id, 1}, UTXOInfo{parent.outputs[1].amount, addressOf(0), orvane::test::kMempoolBaseHeight + 1,
                                             false, true},
         &orvane::testkit::fixtureWallet(0)},
        "child");
    ASSERT_TRUE(admit(parent, false));
    // The flag differs from the parent's, yet the child must not be broadcast either: it spends a
    // transaction of the deferred family, and a peer would receive it before its parent.
    ASSERT_TRUE(admit(child, true));
    EXPECT_TRUE(network.broadcastTransactions().empty());

    const DeferredRelayBatch batch = node->takeDeferredRelayBatch();
    EXPECT_EQ(idsOf(batch.transactions), (std::vector<std::string>{parent.id, child.id}));
    for (const Transaction& tx : batch.transactions) node->finishDeferredRelay(tx.id, batch.generation, true);
    EXPECT_TRUE(node->deferredRelayQueue.empty());
    EXPECT_TRUE(node->deferredRelayInFlight.empty());
    // Relayed ids stay in the family while their transactions are pooled; only the queue and the
    // in-flight set are emptied by finishing.
    EXPECT_EQ(node->deferredRelayFamily, (Ids{parent.id, child.id}));
}

}  // namespace
