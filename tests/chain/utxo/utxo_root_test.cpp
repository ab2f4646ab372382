/*
 * Checks the root calculated over a UTXO set: against known answers, and for its reaction to a
 * changed or malformed entry. Two tests start from a fresh three-entry set, alter it at one
 * outpoint, and expect either a different root or a runtime_error with an exact message. The last
 * test pins down the order and the short text form of the outpoints that key the set.
 */
#include "chain/utxo/UtxoRoot.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "utxo_fixtures.h"

namespace {

const std::string kTxA(64, '1');
const std::string kTxB = [] {
    std::string id;
    for (int i = 0; i < 32; ++i) id += "ab";
    return id;
}();

UTXOSet threeEntries() {
    UTXOSet set;
    set[{kTxA, 0}] = {5000000000, "00112233445566778899aabbccddeeff00112233", 1, true, false};
    set[{kTxA, 1}] = {1, "ffeeddccbbaa99887766554433221100ffeeddcc", 7, false, true};
    set[{kTxB, 0}] = {10512000000000000, "x", 2147483647, false, false};
    return set;
}

// The roots come from tests/data/generators/utxo_root.py: empty, one leaf,
// odd levels at every height of the tree, and index order 2 before 10.
TEST(UtxoRoot, MatchesIndependentlyComputedRoots) {
    const auto known = orvane::test::readJson("utxo_known_answers.json");
    ASSERT_FALSE(known.at("roots").empty());
    for (const auto& c : known.at("roots")) {
        EXPECT_EQ(UtxoRoot::calculateUtxoRoot(orvane::test::utxoSetFromJson(c.at("entries"))),
                  c.at("root").get<std::string>())
            << c.at("name");
    }
}

TEST(UtxoRoot, UpperCaseTxidDecodesToTheSameLeaf) {
    UTXOSet set;
    set[{std::string(64, 'A'), 0}] = {1, "a", 0, false, false};
    UTXOSet lower;
    lower[{std::string(64, 'a'), 0}] = {1, "a", 0, false, false};
    // Both ids decode to 32 bytes of 0xAA, and the leaf is built from those bytes, not from the
    // characters.
    EXPECT_EQ(UtxoRoot::calculateUtxoRoot(set), UtxoRoot::calculateUtxoRoot(lower));
}

TEST(UtxoRoot, EveryFieldOfAnEntryFeedsTheRoot) {
    const std::string base = UtxoRoot::calculateUtxoRoot(threeEntries());
    // Each change leaves the entry valid, so a new root is expected and not an exception. The
    // entry is a change output, so the flip clears isChange; setting both flags would be refused.
    const std::function<void(UTXOInfo&)> mutations[] = {
        [](UTXOInfo& o) { o.amount += 1; },          [](UTXOInfo& o) { o.owner[0] = '9'; },
        [](UTXOInfo& o) { o.height += 1; },          [](UTXOInfo& o) { o.isChange = !o.isChange; },
    };
    for (const auto& mutate : mutations) {
        UTXOSet set = threeEntries();
        mutate(set.at({kTxA, 1}));
        EXPECT_NE(UtxoRoot::calculateUtxoRoot(set), base);
    }
}

TEST(UtxoRoot, RefusesMalformedEntries) {
    struct Case {
        const char* label;
        UTXOPointer outpoint;
        UTXOInfo output;
        const char* error;
    };
    const std::string owner(40, 'c');
    // Bad txids fail at different stages: 62 digits decode to 31 bytes and count as malformed,
    // while 63 digits do not form whole bytes and fail as hex. The z at index 63 is reported at
    // position 62, where its pair starts.
    const Case cases[] = {
        {"zero amount", {kTxA, 0}, {0, owner, 1, false, false}, "Cannot commit malformed UTXO entry"},
        {"41-character owner", {kTxA, 0}, {1, owner + "c", 1, false, false}, "Cannot commit malformed UTXO entry"},
        {"empty owner", {kTxA, 0}, {1, "", 1, false, false}, "Cannot commit malformed UTXO entry"},
        {"negative height", {kTxA, 0}, {1, owner, -1, false, false}, "Cannot commit malformed UTXO entry"},
        {"both flags", {kTxA, 0}, {1, owner, 1, true, true}, "Cannot commit malformed UTXO entry"},
        {"negative index", {kTxA, -1}, {1, owner, 1, false, false}, "Cannot commit malformed UTXO entry"},
        {"short txid", {std::string(62, '1'), 0}, {1, owner, 1, false, false}, "Cannot commit malformed UTXO entry"},
        {"long txid", {std::string(66, '1'), 0}, {1, owner, 1, false, false}, "Cannot commit malformed UTXO entry"},
        {"non-hex txid", {std::string(63, '1') + "z", 0}, {1, owner, 1, false, false}, "Invalid hex byte at position 62"},
        {"odd-length txid", {std::string(63, '1'), 0}, {1, owner, 1, false, false}, "Hex input must contain complete bytes"},
    };
    for (const auto& c : cases) {
        UTXOSet set = threeEntries();
        // Replaces a valid entry when the outpoint is kTxA:0 and adds a fourth one otherwise, so
        // the bad entry sits among valid ones.
        set[c.outpoint] = c.output;
        try {
            (void)UtxoRoot::calculateUtxoRoot(set);
            ADD_FAILURE() << c.label << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error) << c.label;
        }
    }
}

TEST(UtxoPointer, OrdersByTxidBytesThenSignedIndex) {
    EXPECT_LT((UTXOPointer{"ab", 5}), (UTXOPointer{"abc", 0})) << "a proper prefix sorts first";
    // Compared as unsigned, -1 would become 4294967295 and sort last.
    EXPECT_LT((UTXOPointer{"ab", -1}), (UTXOPointer{"ab", 0}));
    EXPECT_LT((UTXOPointer{"B", 9}), (UTXOPointer{"a", 0})) << "byte order, not case-folded";
    // The text keeps at most eight characters of the txid; a shorter one appears whole.
    EXPECT_EQ((UTXOPointer{"0123456789", 3}).toString(), "01234567:3");
    EXPECT_EQ((UTXOPointer{"abc", 0}).toString(), "abc:0");
}

}  // namespace
