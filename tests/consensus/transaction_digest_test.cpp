/*
 * Pins a transaction's two digests, the id and the signing hash of one witness. Expected values
 * come from preimages written out in hex and hashed here, so they do not depend on the serializer
 * under test. A table of mutations then fixes which digest covers which field, and the last tests
 * cover what the calls refuse and what they let through.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transaction_fixtures.h"

#include "consensus/Transaction.h"
#include "pow/sha3_digest.h"
#include "support/test_data.h"

namespace {

using orvane::test::unhex;

// Hashes the tag, one zero byte and the decoded body, in that order; for the coinbase below that
// is 30 + 1 + 28 = 59 bytes. The zero marks where the tag ends, as no tag contains one.
std::string sha3Hex(const std::string& tag, const std::string& bodyHex) {
    std::vector<uint8_t> preimage(tag.begin(), tag.end());
    preimage.push_back(0);
    const std::vector<uint8_t> body = unhex(bodyHex);
    preimage.insert(preimage.end(), body.begin(), body.end());
    return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(preimage));
}

using orvane::test::groupedWitness;

// Everything behind the tag that both preimages share: timestamp, inputs,
// outputs and message.
const std::string kGroupedBody =
    "0200000000000000"
    "0200" "0200" "6161" "00000000" "0000" "0200" "6262" "03000000" "0000"
    "0100" "0700000000000000" "0200" "6364"
    "0200" "6869";

TEST(TransactionDigest, IdAndSigningHashOfHandWrittenPreimages) {
    // A coinbase of timestamp 1 paying 5 to "ab": the 28 bytes behind the tag.
    Transaction coinbase;
    coinbase.timestamp = 1;
    coinbase.outputs.emplace_back(5, "ab");
    // Integers are little-endian: 8 bytes for timestamp and amount, 2 for counts and string
    // lengths. The zero counts are those of the inputs, the message bytes and the witnesses.
    const std::string coinbaseBody = "0100000000000000" "0000" "0100" "0500000000000000" "02006162" "0000" "0000";
    EXPECT_EQ(coinbase.calculateId(), sha3Hex("ORVANE-TXID-V1-GROUPED-WITNESS", coinbaseBody));
    // The literal also catches a change that moves the helper and the transaction code together,
    // such as one in the hash they share.
    EXPECT_EQ(coinbase.calculateId(), "d43445b26a6b91fe5c3bc3fe935c7f56915a21a6629aa70533a9c6e5626abf3a");

    const Transaction tx = groupedWitness();
    // Key and ECDSA signature go in as text, so "02ab" is the four characters 30 32 61 62 and not
    // two bytes. The key precedes the signature, and the last length takes 4 bytes.
    const std::string witnesses = "0100" "0400" "30326162" "0400" "33303435" "03000000" "010203";
    EXPECT_EQ(tx.calculateId(), sha3Hex("ORVANE-TXID-V1-GROUPED-WITNESS", kGroupedBody + witnesses));
    EXPECT_EQ(tx.calculateId(), "001cd49e8db1ac0509499e37fbdda20b665e8570f9797ef1145be8bd22f8f2e8");

    // The witness index, then the body, then every key and no signature.
    const std::string signingBody = "00000000" + kGroupedBody + "0100" "0400" "30326162";
    EXPECT_EQ(tx.serializeForSigning(0), sha3Hex("ORVANE-TX-SIGN-V1-GROUPED-WITNESS", signingBody));
    EXPECT_EQ(tx.serializeForSigning(0), "e60fab7518e9dbf8e09398e370b035b893039c72d940581b38d7f51cd6876680");
}

TEST(TransactionDigest, WhichMutationChangesWhichDigest) {
    // Builds afresh on each call so that mutations never pile up. Input 1 moves to the second
    // witness, leaving one input to each.
    const auto twoWitnesses = [] {
        Transaction tx = groupedWitness();
        tx.witnesses.push_back({"3046", "03cd", {4, 5, 6}});
        tx.inputs[1].witnessIndex = 1;
        return tx;
    };
    const struct {
        const char* name;
        std::function<void(Transaction&)> mutate;
        bool idChanges;
        bool signingHashesChange;
    } cases[] = {
        {"id member", [](Transaction& tx) { tx.id = std::string(64, 'f'); }, false, false},
        {"ECDSA signature byte", [](Transaction& tx) { tx.witnesses[0].ecdsaSignature[3] = '7'; }, true, false},
        {"SPHINCS+ signature byte", [](Transaction& tx) { tx.witnesses[1].pqSignature[2] ^= 1; }, true, false},
        {"public key of the other witness", [](Transaction& tx) { tx.witnesses[1].hybridPublicKey[3] = 'e'; }, true,
         true},
        {"witness index of an input", [](Transaction& tx) { tx.inputs[1].witnessIndex = 0; }, true, true},
        {"output index", [](Transaction& tx) { tx.inputs[0].outputIndex = 1; }, true, true},
        {"amount", [](Transaction& tx) { tx.outputs[0].amount = 8; }, true, true},
        {"message", [](Transaction& tx) { tx.message = "ho"; }, true, true},
        {"timestamp", [](Transaction& tx) { tx.timestamp = 3; }, true, true},
    };
    const Transaction base = twoWitnesses();
    const std::string baseId = base.calculateId();
    const std::string baseSigning[] = {base.serializeForSigning(0), base.serializeForSigning(1)};
    EXPECT_NE(baseSigning[0], baseSigning[1]) << "the witness index is part of the signing preimage";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transaction tx = twoWitnesses();
        c.mutate(tx);
        EXPECT_EQ(tx.calculateId() != baseId, c.idChanges);
        // Both hashes must react alike: changing the key of witness 1 also changes what witness 0
        // signs.
        for (int w = 0; w < 2; ++w) EXPECT_EQ(tx.serializeForSigning(w) != baseSigning[w], c.signingHashesChange) << w;
    }
}

TEST(TransactionDigest, Refusals) {
    Transaction zeroTime = groupedWitness();
    zeroTime.timestamp = 0;
    Transaction tooLong = groupedWitness();
    tooLong.message.assign(257, 'm');

    const struct {
        const char* name;
        std::function<void()> call;
        std::string expected;
    } cases[] = {
        {"id at timestamp 0", [&] { (void)zeroTime.calculateId(); }, "transaction timestamp is out of range"},
        {"signing hash at timestamp 0", [&] { (void)zeroTime.serializeForSigning(0); },
         "transaction timestamp is out of range"},
        {"id above a limit", [&] { (void)tooLong.calculateId(); },
         "transaction message exceeds consensus limit (257 > 256)"},
        {"signing hash above a limit", [&] { (void)tooLong.serializeForSigning(0); },
         "transaction message exceeds consensus limit (257 > 256)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a runtime_error counts as a refusal here; an exception of another type escapes and
        // fails the test.
        try {
            c.call();
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.expected.c_str());
        }
    }

    const Transaction tx = groupedWitness();
    // With one witness only index 0 exists, so these are its nearest neighbours on either side.
    for (const int index : {-1, 1}) {
        try {
            (void)tx.serializeForSigning(index);
            ADD_FAILURE() << index;
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "Transaction signing witness index is out of range");
        }
    }
}

// An amount of -1 passes both calls without an exception, unlike timestamp 0. Only the length is
// checked: 64 hex digits for 32 bytes.
TEST(TransactionDigest, IdIgnoresTheSignOfAnAmountThatCannotBeEncoded) {
    Transaction tx = groupedWitness();
    tx.outputs[0].amount = -1;
    EXPECT_EQ(tx.calculateId().size(), 64u);
    EXPECT_EQ(tx.serializeForSigning(0).size(), 64u);
}

}  // namespace
