// The cached leaf digests of the state root against the full computation:
// the root after random changes (spends, new entries, replaced entries, an
// outpoint spent and set again, outpoints the set lacks) over sets whose
// sizes straddle the digests' internal runs, the digests after applying the
// changes against digests rebuilt from the changed set, the inner levels
// they keep across many blocks (with the root hashed again only from the
// first changed leaf, shared among threads) against the whole computation
// on one thread and on several, and the sets they leave to the full
// computation.
#include "chain/utxo/UtxoLeafDigests.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "chain/utxo/TreeLevelPool.h"
#include "chain/utxo/UtxoRoot.h"
#include "support/random_utxo.h"

namespace {

using orvane::test::changedCopy;
using orvane::test::RandomUtxo;

struct Changes {
    std::set<UTXOPointer> removed;
    UTXOSet added;
};

// Up to `most` of each kind of change on top of `base`.
Changes randomChanges(RandomUtxo& random, const UTXOSet& base, uint64_t most) {
    Changes changes;
    const uint64_t spends = base.empty() ? 0 : random.below(most + 1);
    for (uint64_t i = 0; i < spends; ++i) changes.removed.insert(random.keyOf(base));
    for (uint64_t i = random.below(most + 1); i > 0; --i) changes.added[random.outpoint()] = random.output();
    if (!base.empty() && random.below(2) == 0) changes.added[random.keyOf(base)] = random.output();  // replaced
    if (!changes.removed.empty() && random.below(2) == 0) {
        changes.added[*changes.removed.begin()] = random.output();  // spent and set again
    }
    changes.removed.insert(random.outpoint());                        // not in the set
    changes.removed.insert({std::string(64, 'F'), 0});                // cannot be in the digests
    return changes;
}

UtxoLeafDigests digestsOf(const UTXOSet& set) {
    UtxoLeafDigests digests;
    EXPECT_TRUE(digests.rebuild(set));
    return digests;
}

TEST(UtxoLeafDigests, RootAfterChangesIsTheRootOfTheChangedSet) {
    RandomUtxo random(45);
    // Around the run length of 1024 leaves and twice it, where runs split.
    for (const size_t size : {0, 1, 2, 3, 5, 1023, 1024, 1025, 2048, 2049, 3001}) {
        const UTXOSet base = random.set(size);
        const UtxoLeafDigests digests = digestsOf(base);
        ASSERT_EQ(digests.size(), size);
        ASSERT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(base)) << size;
        for (int trial = 0; trial < 25; ++trial) {
            SCOPED_TRACE(std::to_string(size) + " entries, trial " + std::to_string(trial));
            const Changes changes = randomChanges(random, base, trial < 20 ? 3 : 40);
            const UTXOSet after = changedCopy(base, changes.removed, changes.added);
            const std::string expected = UtxoRoot::calculateUtxoRoot(after);

            EXPECT_EQ(digests.rootWith(changes.removed, changes.added), expected);
            EXPECT_EQ(UtxoRoot::calculateUtxoRoot(base, changes.removed, changes.added), expected);

            UtxoLeafDigests applied = digests;
            ASSERT_TRUE(applied.apply(changes.removed, changes.added));
            EXPECT_TRUE(applied == digestsOf(after));
            EXPECT_EQ(applied.size(), after.size());
            EXPECT_EQ(applied.root(), expected);
        }
    }
}

TEST(UtxoLeafDigests, FollowAManyBlockRunOfChangesCrowdedIntoOneKeyRange) {
    RandomUtxo random(4502);
    UTXOSet set = random.set(3000);
    UtxoLeafDigests digests = digestsOf(set);
    for (int round = 0; round < 150; ++round) {
        Changes changes;
        for (int i = 0; i < 40; ++i) changes.added[{"7f3" + random.txid().substr(3), i % 3}] = random.output();
        for (int i = 0; i < 25; ++i) changes.removed.insert(random.keyOf(set));
        ASSERT_TRUE(digests.apply(changes.removed, changes.added));
        set = changedCopy(set, changes.removed, changes.added);
    }
    EXPECT_TRUE(digests == digestsOf(set));
    EXPECT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(set));

    // Every entry spent, then one set again.
    const Changes everything{[&] {
                                 std::set<UTXOPointer> all;
                                 for (const auto& entry : set) all.insert(entry.first);
                                 return all;
                             }(),
                             {}};
    EXPECT_EQ(digests.rootWith(everything.removed, {}), UtxoRoot::calculateUtxoRoot(UTXOSet{}));
    ASSERT_TRUE(digests.apply(everything.removed, {}));
    EXPECT_EQ(digests.size(), 0u);
    EXPECT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(UTXOSet{}));
    const UTXOSet one{{random.outpoint(), random.output()}};
    ASSERT_TRUE(digests.apply({}, one));
    EXPECT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(one));
}

TEST(UtxoLeafDigests, KeptLevelsFollowManyBlocksAsTheWholeComputationDoes) {
    RandomUtxo random(4504);
    // Large enough that the pool shares the lowest level among its threads.
    UTXOSet set = random.set(33000);
    TreeLevelPool pool(3);
    UtxoLeafDigests digests;
    digests.setPool(&pool);
    ASSERT_TRUE(digests.rebuild(set));
    ASSERT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(set));

    enum class Path {
        Validated,        // the root of the changes taken, then the changes applied: a block accepted
        AfterARefusal,    // the root of other changes taken first, as for a refused block
        AskedTwice,       // the root of these changes, then of others, then these applied
        AppliedUnasked,   // applied without their root taken, the next block on the levels before them
        RootBetween,      // the root of the changes, then of the set as it is, then the changes applied
    };
    for (int block = 0; block < 40; ++block) {
        Changes changes;
        switch (random.below(4)) {
            case 0:  // a coinbase alone
                changes.added[random.outpoint()] = random.output();
                break;
            case 1:  // the last entries spent: the first change near the end
                for (auto entry = set.rbegin(); entry != set.rend() && changes.removed.size() < 1 + static_cast<size_t>(block % 3);
                     ++entry) {
                    changes.removed.insert(entry->first);
                }
                break;
            case 2:
                changes = randomChanges(random, set, 3);
                break;
            default:
                changes = randomChanges(random, set, 40);
                break;
        }
        const auto path = static_cast<Path>(random.below(5));
        UTXOSet after = changedCopy(set, changes.removed, changes.added);
        const std::string expected = UtxoRoot::calculateUtxoRoot(after);
        SCOPED_TRACE("block " + std::to_string(block) + ", path " + std::to_string(static_cast<int>(path)));

        const Changes other = randomChanges(random, set, 5);
        if (path == Path::AfterARefusal) {
            EXPECT_EQ(digests.rootWith(other.removed, other.added),
                      UtxoRoot::calculateUtxoRoot(changedCopy(set, other.removed, other.added)));
        }
        if (path != Path::AppliedUnasked) {
            EXPECT_EQ(digests.rootWith(changes.removed, changes.added), expected);
        }
        if (path == Path::AskedTwice) {
            EXPECT_EQ(digests.rootWith(other.removed, other.added),
                      UtxoRoot::calculateUtxoRoot(changedCopy(set, other.removed, other.added)));
        }
        if (path == Path::RootBetween) {
            EXPECT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(set));
        }
        ASSERT_TRUE(digests.apply(changes.removed, changes.added));
        set = std::move(after);
        if (path == Path::AppliedUnasked) {
            // Read from a copy: the digests meet the next block with only the
            // levels before this block's changes standing.
            const UtxoLeafDigests copy = digests;
            ASSERT_EQ(copy.root(), expected);
        } else {
            ASSERT_EQ(digests.root(), expected);
        }
        EXPECT_EQ(UtxoRoot::calculateUtxoRoot(set, pool), expected);
        if (block % 20 == 19) {
            EXPECT_TRUE(digests == digestsOf(set));
        }
    }

    // Down to a handful of entries and up again, through a copy that keeps
    // the levels as they are.
    Changes most;
    for (const auto& entry : set) {
        if (most.removed.size() + 3 < set.size()) most.removed.insert(entry.first);
    }
    set = changedCopy(set, most.removed, {});
    EXPECT_EQ(digests.rootWith(most.removed, {}), UtxoRoot::calculateUtxoRoot(set));
    ASSERT_TRUE(digests.apply(most.removed, {}));
    UtxoLeafDigests copy = digests;
    const UTXOSet many = random.set(6000);
    EXPECT_EQ(copy.rootWith({}, many), UtxoRoot::calculateUtxoRoot(changedCopy(set, {}, many)));
    ASSERT_TRUE(copy.apply({}, many));
    EXPECT_EQ(copy.root(), UtxoRoot::calculateUtxoRoot(changedCopy(set, {}, many)));
    EXPECT_EQ(digests.root(), UtxoRoot::calculateUtxoRoot(set));
}

TEST(UtxoLeafDigests, LeaveSetsTheyCannotCarryToTheFullComputation) {
    RandomUtxo random(4503);
    const UTXOSet base = random.set(20);
    const std::string owner(40, 'c');
    struct Case {
        const char* name;
        UTXOPointer outpoint;
        UTXOInfo output;
        bool ordered;  // whether the digests can place its txid at all
    };
    const Case cases[] = {
        {"upper-case txid", {std::string(64, 'A'), 0}, {1, owner, 1, false, false}, false},
        {"short txid", {std::string(62, 'a'), 0}, {1, owner, 1, false, false}, false},
        {"negative index", {std::string(64, 'a'), -1}, {1, owner, 1, false, false}, true},
        {"zero amount", {std::string(64, 'a'), 0}, {0, owner, 1, false, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UTXOSet set = base;
        set[c.outpoint] = c.output;
        UtxoLeafDigests digests;
        EXPECT_FALSE(digests.rebuild(set));
        EXPECT_EQ(digests.size(), 0u);

        // Added by a change, the entry is either beyond the digests (an
        // id they cannot order) or the root's own error.
        UtxoLeafDigests before = digestsOf(base);
        const UTXOSet added{{c.outpoint, c.output}};
        std::string full;
        try {
            full = UtxoRoot::calculateUtxoRoot(set);
        } catch (const std::runtime_error& e) {
            full = e.what();
        }
        std::string cached;
        try {
            cached = before.rootWith({}, added).value_or("<full computation>");
        } catch (const std::runtime_error& e) {
            cached = e.what();
        }
        EXPECT_EQ(cached, c.ordered ? full : "<full computation>");
        EXPECT_FALSE(before.apply({}, added));
        EXPECT_EQ(before.size(), 0u) << "digests that followed part of a change stand for nothing";

        std::string threeWay;
        try {
            threeWay = UtxoRoot::calculateUtxoRoot(base, {}, added);
        } catch (const std::runtime_error& e) {
            threeWay = e.what();
        }
        EXPECT_EQ(threeWay, full);
    }
}

}  // namespace
