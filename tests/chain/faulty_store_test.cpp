// The fault-injecting store the chain tests rely on: an injected failure
// leaves nothing of its call behind, a crash loses exactly the writes that
// were never synced, and a clean close keeps everything.
#include <gtest/gtest.h>

#include "support/node_fixture.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::testkit::FaultControl;
using orvane::testkit::FaultyStore;
using orvane::testkit::StoreCall;

// Every store opened here wraps a LevelDB store at dbPath() and shares the fixture's control, so a
// test sets faults and reads counters through control while it calls the store itself.
class FaultyStoreTest : public orvane::test::NodeFixture {
protected:
    [[nodiscard]] std::unique_ptr<FaultyStore> open() {
        std::filesystem::create_directories(dbPath());
        std::string error;
        auto inner = openLevelDbStore(dbPath(), error);
        // A fatal ASSERT returns without a value, which a function returning a store can't do, so
        // a failed open is recorded here with its error text.
        EXPECT_TRUE(inner) << error;
        return std::make_unique<FaultyStore>(std::move(inner), control);
    }
};

TEST_F(FaultyStoreTest, NthCallOfAKindFailsAndLeavesNothingBehind) {
    auto store = open();
    control->failNth(StoreCall::Write, 2, "IO error: second batch");
    StoreBatch first;
    first.put("a", "1");
    StoreBatch second;
    second.put("b", "2");
    second.remove("a");
    EXPECT_TRUE(store->write(first).ok);
    EXPECT_TRUE(store->put("p", "x").ok) << "puts are counted apart from batches";
    const StoreStatus failed = store->write(second);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.notFound);
    EXPECT_EQ(failed.text, "IO error: second batch");
    EXPECT_TRUE(store->write(second).ok) << "only the n-th call fails";
    // The failed call counts as well: first, the refused second and its retry make 3, while the
    // put is left out.
    EXPECT_EQ(control->calls(StoreCall::Write), 3u);

    control->failNth(StoreCall::Remove, 1);
    EXPECT_EQ(store->remove("b").text, FaultControl::kInjectedFault);
    std::string value;
    // "b" was stored by the retried batch, so finding it with its value shows that the refused
    // remove deleted nothing.
    EXPECT_TRUE(store->get("b", value).ok);
    EXPECT_EQ(value, "2");
}

TEST_F(FaultyStoreTest, FailingReadsAreErrorsNotMissingKeys) {
    auto store = open();
    ASSERT_TRUE(store->put("k", "v").ok);
    control->failKey(StoreCall::Get, "k", "Corruption: checksum mismatch");
    // Filled beforehand so that the check for "" proves a failing get empties the output instead
    // of leaving the old content.
    std::string value = "stale";
    const StoreStatus status = store->get("k", value);
    EXPECT_FALSE(status.ok);
    EXPECT_FALSE(status.notFound);
    EXPECT_EQ(status.text, "Corruption: checksum mismatch");
    EXPECT_EQ(value, "");
    control->clearFaults();
    EXPECT_TRUE(store->get("k", value).ok);
}

TEST_F(FaultyStoreTest, CrashLosesOnlyWhatWasNeverSynced) {
    {
        // The inner scope destroys this store before editStore opens the same path, since LevelDB
        // lets only one handle hold a database at a time.
        auto store = open();
        ASSERT_TRUE(store->put("durable-before", "1").ok);
        ASSERT_TRUE(store->remove("never-there").ok);
        ASSERT_TRUE(store->put("synced", "2", true).ok);  // makes the writes before it durable too
        ASSERT_TRUE(store->put("lost", "3").ok);
        StoreBatch batch;
        batch.put("lost-batch", "4");
        batch.remove("durable-before");
        ASSERT_TRUE(store->write(batch).ok);
        std::string value;
        EXPECT_TRUE(store->get("lost", value).ok) << "unsynced writes are visible until the crash";
        EXPECT_TRUE(store->get("durable-before", value).notFound) << "an unsynced delete hides the key";
        // One for the put of "lost" plus two for the batch's put and delete; the synced put took
        // the two writes before it out of the count.
        EXPECT_EQ(control->unsyncedOperations(), 3u);
        control->crash();
        // Asking for sync makes no difference once crash() was called: the put fails, and "after"
        // must be missing on reopening.
        EXPECT_EQ(store->put("after", "5", true).text, "IO error: simulated crash");
    }
    editStore([](ChainStore& store) {
        std::string value;
        EXPECT_TRUE(store.get("durable-before", value).ok);
        // The batch is lost as a whole, so its delete goes with its put and the synced value "1"
        // shows again.
        EXPECT_EQ(value, "1");
        EXPECT_TRUE(store.get("synced", value).ok);
        EXPECT_TRUE(store.get("lost", value).notFound);
        EXPECT_TRUE(store.get("lost-batch", value).notFound);
        EXPECT_TRUE(store.get("after", value).notFound);
    });
}

TEST_F(FaultyStoreTest, CrashKeepingAPrefixKeepsExactlyTheFirstWritesInTheirOrder) {
    {
        auto store = open();
        ASSERT_TRUE(store->put("a", "1").ok);
        StoreBatch batch;  // one write, whole or not at all
        batch.put("b", "2");
        batch.remove("a");
        ASSERT_TRUE(store->write(batch).ok);
        ASSERT_TRUE(store->put("a", "3").ok);
        // Writes count calls and operations count keys touched: put, batch, put are 3 writes, but
        // 1 + 2 + 1 = 4 operations.
        EXPECT_EQ(control->unsyncedWrites(), 3u);
        EXPECT_EQ(control->unsyncedOperations(), 4u);
        // The 2 counts writes, not operations. Kept are a=1 and then the whole batch, which sets
        // b=2 and deletes a; a=3 is dropped. Two operations would have cut the batch in half and
        // left a=1.
        control->crashKeepingFirst(2);
        std::string value;
        EXPECT_EQ(store->get("b", value).text, "IO error: simulated crash") << "nothing reads a dead store";
    }
    editStore([](ChainStore& store) {
        std::string value;
        EXPECT_TRUE(store.get("b", value).ok);
        EXPECT_TRUE(store.get("a", value).notFound) << "the batch's delete kept, the later put lost";
    });
}

TEST_F(FaultyStoreTest, AWriteThatLandsReportsItsFailureAndKeyFaultsCountTheirCalls) {
    auto store = open();
    // AnyWrite counts removes and puts together, so the remove of "x" is call 1 and the put of
    // "landed" is call 2, the one that reports an error although it was applied.
    control->failNth(StoreCall::AnyWrite, 2, "IO error: lost reply", FaultControl::Effect::Landed);
    EXPECT_TRUE(store->remove("x").ok);
    EXPECT_EQ(store->put("landed", "1").text, "IO error: lost reply");
    std::string value;
    EXPECT_TRUE(store->get("landed", value).ok) << "the failed write is in the store all the same";
    EXPECT_EQ(control->calls(StoreCall::AnyWrite), 2u);

    // Reads of "landed" fail twice, counting only once another write was made.
    control->failKey(StoreCall::Get, "landed", FaultControl::kInjectedFault, 2, 1);
    EXPECT_TRUE(store->get("landed", value).ok);
    ASSERT_TRUE(store->put("other", "2").ok);
    // These two reads use up the fault's count of 2, so the read after them succeeds without
    // clearFaults().
    EXPECT_FALSE(store->get("landed", value).ok);
    EXPECT_FALSE(store->get("landed", value).ok);
    EXPECT_TRUE(store->get("landed", value).ok);
}

// The counterpart of the crash tests: the store is destroyed at the end of the scope with no
// crash() before it, and the unsynced put survives.
TEST_F(FaultyStoreTest, CleanCloseKeepsUnsyncedWrites) {
    {
        auto store = open();
        ASSERT_TRUE(store->put("kept", "1").ok);
        ASSERT_TRUE(store->remove("kept-gone").ok);
    }
    editStore([](ChainStore& store) {
        std::string value;
        EXPECT_TRUE(store.get("kept", value).ok);
    });
}

// The node's own saves go through the same door: a crash right after a
// shut-down-style save loses that unsynced record, and the next start reads
// the missing record as missing (supply 0), not as a failure.
TEST_F(FaultyStoreTest, NodeRestartsCleanAfterACrashThatLostItsUnsyncedSupply) {
    {
        auto node = openNodeQuietly();
        // Any value but 0 would do: had the record survived, the second node would not report it
        // as not found.
        node->totalMined = 42;
        (void)orvane::test::stderrOf([&] { node->saveTotalMinedSupply(); });
        // Must come while the node still has its store open, because a clean close would keep the
        // unsynced record.
        control->crash();
    }
    control = std::make_shared<FaultControl>();
    auto node = openNodeQuietly();
    // The whole output is compared, so an additional line or a read error in place of the
    // not-found message fails the test.
    EXPECT_EQ(orvane::test::stderrOf([&] { node->loadTotalMinedSupply(); }),
              "[INFO Node] Total mined supply not found in DB, initialized to 0.\n");
}

}  // namespace
