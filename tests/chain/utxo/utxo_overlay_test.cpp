// The working view against a private copy of the set: random runs of spends
// and writes (outpoints of the set, outpoints the view created, outpoints
// nobody holds, the same outpoint spent and written again) answer every
// lookup as the copy does, leave the set below untouched, give the copy's
// root with or without the set's leaf digests, and write the copy's content
// into the set on commit.
#include "chain/utxo/UtxoOverlay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoLeafDigests.h"
#include "chain/utxo/UtxoRoot.h"
#include "support/random_utxo.h"

namespace {

using orvane::test::RandomUtxo;

const UTXOInfo* lookUp(const UTXOSet& set, const UTXOPointer& outpoint) {
    const auto found = set.find(outpoint);
    return found == set.end() ? nullptr : &found->second;
}

TEST(UtxoOverlay, BehavesAsAPrivateCopyOfTheSet) {
    RandomUtxo random(4511);
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        UTXOSet base = random.set(random.below(60));
        const UTXOSet original = base;
        UtxoLeafDigests digests;
        ASSERT_TRUE(digests.rebuild(base));
        UtxoOverlay view(base, run % 2 == 0 ? &digests : nullptr);
        UTXOSet copy = base;

        std::vector<UTXOPointer> touched;
        for (int step = 0; step < 30; ++step) {
            UTXOPointer outpoint = random.outpoint();
            if (!copy.empty() && random.below(3) != 0) outpoint = random.keyOf(copy);
            if (!base.empty() && random.below(4) == 0) outpoint = random.keyOf(base);  // perhaps spent already
            touched.push_back(outpoint);
            if (random.below(2) == 0) {
                view.erase(outpoint);
                copy.erase(outpoint);
            } else {
                const UTXOInfo output = random.output();
                view.put(outpoint, output);
                copy[outpoint] = output;
            }
            for (const UTXOPointer& seen : touched) {
                const UTXOInfo* expected = lookUp(copy, seen);
                const UTXOInfo* found = view.find(seen);
                ASSERT_EQ(found == nullptr, expected == nullptr) << seen.toString();
                if (found != nullptr) {
                    EXPECT_EQ(*found, *expected) << seen.toString();
                }
            }
        }
        for (const auto& [outpoint, output] : base) {
            const UTXOInfo* expected = lookUp(copy, outpoint);
            const UTXOInfo* found = view.find(outpoint);
            ASSERT_EQ(found == nullptr, expected == nullptr) << outpoint.toString();
        }
        EXPECT_EQ(base, original) << "a view never writes to the set below it";
        EXPECT_EQ(view.root(), UtxoRoot::calculateUtxoRoot(copy));

        view.applyTo(base);
        EXPECT_EQ(base, copy);
        EXPECT_TRUE(view.removed().empty());
        EXPECT_TRUE(view.added().empty());
    }
}

}  // namespace
