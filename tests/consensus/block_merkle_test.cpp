/*
 * Builds blocks from bare transaction ids and checks the Merkle root, the inclusion proofs and the
 * stored copy of the root. A small local hash function recomputes the tree from its definition, so
 * expected values don't come from the block code under test. Proofs are compared entry by entry
 * for small trees and folded back to the root for larger ones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "pow/sha3_digest.h"

namespace {

// The node text, computed here from the definition: hex SHA3-256 of the two texts side by side.
std::string node(const std::string& left, const std::string& right) {
    // The characters themselves are hashed, not the bytes they spell: two 64-character ids make a
    // 128-byte input.
    const std::string both = left + right;
    return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(std::vector<uint8_t>(both.begin(), both.end())));
}

// Sets each id directly instead of calculating it, which lets the tests use repeated ids and ids
// that aren't hex.
Block blockOf(const std::vector<std::string>& ids) {
    Block block;
    for (const std::string& id : ids) {
        Transaction tx;
        tx.id = id;
        block.addTransaction(tx);
    }
    return block;
}

// Valid for n from 0 to 20, the length of the digit string. From 16 on the last character is no
// longer hex, which does no harm because ids are hashed as text.
std::string idNumber(size_t n) { return std::string(63, '0') + "0123456789abcdefghijk"[n]; }

const std::string a(64, '0');
const std::string b(64, '1');
const std::string c(64, '2');

// In a proof entry, true means the sibling stands on the left. For c in {a, b, c} the first entry
// is c itself on the right, then node(a, b) on the left. An empty proof is ambiguous: a lone
// transaction and an unknown id both give one.
TEST(BlockMerkle, SmallTreesByHand) {
    const struct {
        const char* name;
        std::vector<std::string> ids;
        std::string root;
        std::string provenId;
        Block::MerkleProof proof;
    } cases[] = {
        {"empty", {}, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a", a, {}},
        {"one: the id is the root", {a}, a, a, {}},
        {"one, unknown id", {a}, a, b, {}},
        {"two, right leaf", {a, b}, "24e3caadc7b561bcc31f5e10291c0b296c92318780412463132bc9aed8cf4eca", b, {{a, true}}},
        {"two, left leaf", {a, b}, node(a, b), a, {{b, false}}},
        {"three: the odd leaf pairs with itself", {a, b, c},
         "1fd1d8a7d4a6022a3d1ec40f5d5223f91039a59e38f52bc4444f4de06c203f03", c, {{c, false}, {node(a, b), true}}},
        {"three, first leaf", {a, b, c}, node(node(a, b), node(c, c)), a, {{b, false}, {node(c, c), false}}},
        {"a repeated id proves its last position", {a, b, a}, node(node(a, b), node(a, a)), a,
         {{a, false}, {node(a, b), true}}},
        {"ids are hashed as text, unchecked", {"x", "Y"}, node("x", "Y"), "Y", {{"x", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Block block = blockOf(c.ids);
        EXPECT_EQ(block.calculateMerkleRoot(), c.root);
        EXPECT_EQ(block.generateMerkleProof(c.provenId), c.proof);
    }
}

TEST(BlockMerkle, EveryProofFoldsToTheRoot) {
    // Counts up to 20 put an odd node on different levels: 5 leaves shrink to 3, 2 and 1, while 6
    // shrink to 3, 2 and 1 with an even bottom row.
    for (size_t count = 1; count <= 20; ++count) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < count; ++i) ids.push_back(idNumber(i));
        const Block block = blockOf(ids);
        const std::string root = block.calculateMerkleRoot();
        for (const std::string& id : ids) {
            std::string value = id;
            for (const auto& [sibling, siblingIsLeft] : block.generateMerkleProof(id)) {
                // Entries run from the leaf upwards, and the flag decides the order of the two
                // texts; swapping them would give another hash.
                value = siblingIsLeft ? node(sibling, value) : node(value, sibling);
            }
            EXPECT_EQ(value, root) << count << " transactions, id " << id;
        }
    }
}

TEST(BlockMerkle, StoredRootChangesOnlyWhenFinalized) {
    Block block = blockOf({a});
    block.finalizeMerkleRoot();
    EXPECT_EQ(block.getMerkleRoot(), a);
    // Adding a transaction must leave the stored root alone, so it still equals a until the next
    // finalize call.
    block.addTransaction(blockOf({b}).transactions[0]);
    EXPECT_EQ(block.getMerkleRoot(), a);
    block.finalizeMerkleRoot();
    EXPECT_EQ(block.getMerkleRoot(), node(a, b));
}

}  // namespace
