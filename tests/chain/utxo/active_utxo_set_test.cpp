// The active set's root stays the root of the set whatever changes it: a
// commit of a view (digests followed), and every other change (a whole set
// installed, one entry erased, an edit through the set itself), after which
// the digests are rebuilt. A view that is dropped instead of committed
// leaves set and digests as they were; a set the digests cannot carry keeps
// the full computation's root and errors until it changes.
#include "chain/ActiveUtxoSet.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "chain/utxo/TreeLevelPool.h"
#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSetUpdate.h"
#include "support/random_utxo.h"

namespace {

using orvane::test::RandomUtxo;

// The root, or the text of the error the root throws.
std::string rootOrError(const std::function<std::string()>& root) {
    try {
        return root();
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

std::string expectedRoot(const UTXOSet& set) {
    return rootOrError([&] { return UtxoRoot::calculateUtxoRoot(set); });
}

TEST(ActiveUtxoSet, EveryChangeKeepsTheRootOfTheSet) {
    // A small set on one thread, and one whose lowest tree level the pool
    // shares among its threads (the inner levels kept from root to root).
    TreeLevelPool pool(3);
    struct Scale {
        TreeLevelPool* pool;
        size_t entries;
    };
    for (const Scale scale : {Scale{nullptr, 300}, Scale{&pool, 34000}}) {
        SCOPED_TRACE(std::to_string(scale.entries) + " entries");
        RandomUtxo random(4521);
        ActiveUtxoSet active(scale.pool);
        active = random.set(scale.entries);
        ASSERT_EQ(active.root(), UtxoRoot::calculateUtxoRoot(active.entries()));

        struct Step {
            const char* name;
            std::function<void()> change;
        };
        const Step steps[] = {
            {"commit of a view",
             [&] {
                 UtxoOverlay view = active.view();
                 view.erase(random.keyOf(active.entries()));
                 view.put(random.outpoint(), random.output());
                 active.commit(std::move(view));
             }},
            {"commit of a view whose root was taken, as a block's",
             [&] {
                 UtxoOverlay view = active.view();
                 view.erase(random.keyOf(active.entries()));
                 view.put(random.outpoint(), random.output());
                 (void)view.root();
                 active.commit(std::move(view));
             }},
            {"commit of a view spending what it created",
             [&] {
                 UtxoOverlay view = active.view();
                 const UTXOPointer made = random.outpoint();
                 view.put(made, random.output());
                 view.erase(made);
                 active.commit(std::move(view));
             }},
            {"copy assigned",
             [&] {
                 const UTXOSet other = random.set(scale.entries - 50);
                 active = other;
             }},
            {"moved in", [&] { active = random.set(scale.entries - 40); }},
            {"swapped in",
             [&] {
                 UTXOSet other = random.set(scale.entries - 30);
                 active.swap(other);
             }},
            {"erased by outpoint", [&] { (void)active.erase(random.keyOf(active.entries())); }},
            {"erased by position", [&] { (void)active.erase(active.begin()); }},
            {"edited in place", [&] { active.edit()[random.outpoint()] = random.output(); }},
            {"commit after an edit",
             [&] {
                 UtxoOverlay view = active.view();
                 view.put(random.outpoint(), random.output());
                 active.commit(std::move(view));
             }},
            {"cleared", [&] { active.clear(); }},
            {"commit into the empty set",
             [&] {
                 UtxoOverlay view = active.view();
                 view.put(random.outpoint(), random.output());
                 active.commit(std::move(view));
             }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.change();
            EXPECT_EQ(active.root(), UtxoRoot::calculateUtxoRoot(active.entries()));
            ASSERT_NE(active.digests(), nullptr);
            UtxoLeafDigests rebuilt;
            ASSERT_TRUE(rebuilt.rebuild(active.entries()));
            EXPECT_TRUE(*active.digests() == rebuilt);
        }
    }
}

TEST(ActiveUtxoSet, ADroppedViewLeavesSetAndDigestsAsTheyWere) {
    RandomUtxo random(4522);
    ActiveUtxoSet active;
    active = random.set(2000);
    ASSERT_NE(active.digests(), nullptr);
    const UTXOSet setBefore = active.entries();
    const UtxoLeafDigests digestsBefore = *active.digests();
    {
        UtxoOverlay view = active.view();
        for (int i = 0; i < 50; ++i) view.erase(random.keyOf(setBefore));
        for (int i = 0; i < 50; ++i) view.put(random.outpoint(), random.output());
        EXPECT_NE(view.root(), active.root());
    }
    EXPECT_TRUE(active == setBefore);
    ASSERT_NE(active.digests(), nullptr);
    EXPECT_TRUE(*active.digests() == digestsBefore);
}

TEST(ActiveUtxoSet, ASetTheDigestsCannotCarryKeepsTheFullRootUntilItChanges) {
    RandomUtxo random(4523);
    UTXOSet set = random.set(40);
    const UTXOPointer upper{std::string(64, 'B'), 0};
    const UTXOPointer worthless{std::string(64, 'b'), 1};
    set[upper] = {5, std::string(40, 'd'), 3, false, false};
    set[worthless] = {0, std::string(40, 'd'), 3, false, false};

    ActiveUtxoSet active;
    active = set;
    EXPECT_EQ(rootOrError([&] { return active.root(); }), "error: Cannot commit malformed UTXO entry");
    EXPECT_EQ(active.digests(), nullptr);

    // A view spends the worthless entry: its root is that of the changed set.
    UtxoOverlay view = active.view();
    view.erase(worthless);
    UtxoSetUpdate::applyBlock(Block(), view);  // block 0 changes nothing
    set.erase(worthless);
    EXPECT_EQ(view.root(), expectedRoot(set));
    active.commit(std::move(view));
    EXPECT_EQ(active.root(), expectedRoot(set));
    EXPECT_EQ(active.digests(), nullptr) << "an upper-case txid is still in the set";

    (void)active.erase(upper);
    set.erase(upper);
    EXPECT_EQ(active.root(), expectedRoot(set));
    EXPECT_NE(active.digests(), nullptr);
}

}  // namespace
