// The state root's inner levels hashed by several threads, and hashed again
// only from a changed leaf on over levels kept from before, give the root
// of the one-thread computation: for every count of leaves (none, one, two,
// odd counts, counts around the size where a level is shared and around
// the edges of the ranges the threads take), leaves given as one run or as
// many (empty runs, single digests, pairs spanning two runs), any number of
// helpers, and changes at the start, in the middle and at the end that
// grow, shrink or keep the count.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/utxo/TreeLevelPool.h"
#include "chain/utxo/UtxoRoot.h"
#include "pow/sha3_digest.h"
#include "support/random_utxo.h"

namespace {

using UtxoRoot::Digest;
using Runs = std::vector<std::span<const Digest>>;

std::vector<Digest> randomDigests(std::mt19937_64& random, size_t count) {
    std::vector<Digest> digests(count);
    for (Digest& digest : digests) {
        for (uint8_t& byte : digest) byte = static_cast<uint8_t>(random());
    }
    return digests;
}

Runs oneRun(const std::vector<Digest>& leaves) { return {std::span<const Digest>(leaves)}; }

// The leaves cut at random places into runs of 0 to `longest` digests.
Runs randomRuns(std::mt19937_64& random, const std::vector<Digest>& leaves, size_t longest) {
    Runs runs;
    const std::span<const Digest> all(leaves);
    for (size_t at = 0; at < all.size();) {
        const size_t length = std::min<size_t>(random() % (longest + 1), all.size() - at);
        runs.push_back(all.subspan(at, length));
        at += length;
    }
    runs.emplace_back();  // an empty run at the end too
    return runs;
}

std::string serialRoot(const std::vector<Digest>& leaves) {
    const Runs runs = oneRun(leaves);
    return UtxoRoot::rootOfLeafRuns(runs);
}

TEST(UtxoInnerLevels, SharedAmongThreadsTheRootIsTheOneThreadRoot) {
    std::mt19937_64 random(5401);
    // A level is shared from 16384 pairs (32768 leaves) on; the threads take
    // at least 1024 pairs at a time, more for larger levels.
    const size_t counts[] = {0, 1, 2, 3, 5, 4097, 32767, 32768, 32769, 32770, 65535, 65537, 100003};
    const unsigned helperCounts[] = {0, 1, 3, 7};
    for (const size_t count : counts) {
        const std::vector<Digest> leaves = randomDigests(random, count);
        const std::string expected = serialRoot(leaves);
        for (const unsigned helpers : helperCounts) {
            TreeLevelPool pool(helpers);
            const Runs splits[] = {oneRun(leaves), randomRuns(random, leaves, 3), randomRuns(random, leaves, 2500)};
            for (const Runs& runs : splits) {
                SCOPED_TRACE(std::to_string(count) + " leaves in " + std::to_string(runs.size()) + " runs, " +
                             std::to_string(helpers) + " helpers");
                ASSERT_EQ(UtxoRoot::rootOfLeafRuns(runs, &pool), expected);
                std::vector<std::vector<Digest>> levels;
                ASSERT_EQ(PoWOrV::hashToHex(UtxoRoot::innerLevels(runs, 0, {}, levels, &pool)), expected);
            }
        }
    }
}

TEST(UtxoInnerLevels, TheRootOfASetFromThePoolIsTheRootOfTheSet) {
    orvane::test::RandomUtxo random(5402);
    TreeLevelPool pool(3);
    for (const size_t size : {0, 1, 2, 3, 4097, 33000}) {
        const UTXOSet set = random.set(size);
        EXPECT_EQ(UtxoRoot::calculateUtxoRoot(set, pool), UtxoRoot::calculateUtxoRoot(set)) << size;
    }
    // A malformed entry is refused with the same error.
    UTXOSet set = random.set(5000);
    set[random.outpoint()].amount = 0;
    EXPECT_THROW(
        {
            try {
                (void)UtxoRoot::calculateUtxoRoot(set, pool);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot commit malformed UTXO entry");
                throw;
            }
        },
        std::runtime_error);
}

TEST(UtxoInnerLevels, KeptLevelsAndTheChangedLeavesGiveTheRootOfTheChangedLeaves) {
    std::mt19937_64 random(5403);
    struct Case {
        const char* name;
        size_t count;     // leaves before the change
        size_t at;        // where the change starts
        size_t removed;   // leaves dropped there
        size_t inserted;  // new leaves put there
    };
    const Case cases[] = {
        {"one leaf replaced at the start", 40000, 0, 1, 1},
        {"one leaf inserted in the middle", 40000, 20000, 0, 1},
        {"one leaf inserted at an odd place", 40001, 20001, 0, 1},
        {"a leaf appended", 40000, 40000, 0, 1},
        {"the last leaf dropped", 40001, 40000, 1, 0},
        {"shrunk to a power of two from the end", 8200, 8192, 8, 0},
        {"shrunk to a power of two in the middle", 8200, 4096, 8, 0},
        {"grown past a power of two", 8192, 8192, 0, 3},
        {"many spends and outputs", 40000, 777, 60, 45},
        {"shrunk to one leaf", 9000, 1, 8999, 0},
        {"shrunk to none", 9000, 0, 9000, 0},
        {"grown from one leaf", 1, 1, 0, 9000},
        {"grown from none", 0, 0, 0, 5000},
        {"two leaves, the second replaced", 2, 1, 1, 1},
        {"small tree, middle", 5, 2, 1, 2},
    };
    TreeLevelPool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Digest> before = randomDigests(random, c.count);
        std::vector<std::vector<Digest>> kept;
        (void)UtxoRoot::innerLevels(oneRun(before), 0, {}, kept, &pool);

        std::vector<Digest> after(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(c.at));
        const std::vector<Digest> inserted = randomDigests(random, c.inserted);
        after.insert(after.end(), inserted.begin(), inserted.end());
        after.insert(after.end(), before.begin() + static_cast<std::ptrdiff_t>(c.at + c.removed), before.end());
        const std::string expected = serialRoot(after);

        for (TreeLevelPool* threads : {static_cast<TreeLevelPool*>(nullptr), &pool}) {
            // From the change on, and from any earlier place: all the same root.
            for (const size_t from : {c.at, c.at / 2, size_t{0}}) {
                std::vector<std::vector<Digest>> tails;
                const Runs runs = randomRuns(random, after, 700);
                EXPECT_EQ(PoWOrV::hashToHex(UtxoRoot::innerLevels(runs, from, kept, tails, threads)), expected)
                    << "from " << from;

                // The kept levels with the tails put in are the levels of the
                // changed leaves, as hashing them all gives them.
                std::vector<std::vector<Digest>> full;
                (void)UtxoRoot::innerLevels(oneRun(after), 0, {}, full, nullptr);
                ASSERT_EQ(tails.size(), full.size());
                for (size_t level = 1; level <= tails.size(); ++level) {
                    const size_t start = UtxoRoot::tailStart(level, from, kept);
                    std::vector<Digest> joined;
                    if (start > 0) joined.assign(kept[level - 1].begin(), kept[level - 1].begin() + static_cast<std::ptrdiff_t>(start));
                    joined.insert(joined.end(), tails[level - 1].begin(), tails[level - 1].end());
                    EXPECT_TRUE(joined == full[level - 1]) << "level " << level << ", from " << from;
                }
            }
        }
    }
}

}  // namespace
