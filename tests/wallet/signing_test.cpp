/*
 * Checks ECDSA and SPHINCS+ signing through the wallet, first each scheme alone, then both from
 * several threads, then both on a transaction. ECDSA signing throws when the keys are unfit, while
 * SPHINCS+ signing prints a line and returns an empty signature, so the two are tested
 * differently. The transaction tests share one signed transaction that is built once for the
 * suite, and each change is made on a copy of it. Both schemes sign the string from
 * serializeForSigning(0), so a change to the signed fields must void both signatures.
 */
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "consensus/Transaction.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "support/wallet_fixtures.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"

namespace {

using orvane::test::stderrOf;
using orvane::test::unhex;

// s of a DER signature is at most n / 2, checked with OpenSSL's own parser.
bool hasLowS(const std::string& signatureHex) {
    const std::vector<uint8_t> der = unhex(signatureHex);
    // d2i_ECDSA_SIG moves the pointer it is given to the end of what it parsed, so it gets a
    // separate cursor. Comparing that cursor with the end of the data shows whether bytes follow
    // the signature.
    const unsigned char* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    if (signature == nullptr || cursor != der.data() + der.size()) return false;
    BIGNUM* half = nullptr;
    // The order n is odd, so this is (n - 1) / 2, and an s equal to it still counts as low.
    // BN_hex2bn allocates the number because half is null, which is why it is freed below.
    BN_hex2bn(&half, "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    // ECDSA_SIG_get0_s lends a pointer that still belongs to the signature, so it must not be
    // freed by itself and the comparison has to come before ECDSA_SIG_free.
    const bool low = BN_cmp(ECDSA_SIG_get0_s(signature), half) <= 0;
    BN_free(half);
    ECDSA_SIG_free(signature);
    return low;
}

TEST(EcdsaSigning, GivesDistinctLowSSignaturesThatVerify) {
    const Wallet wallet = orvane::test::goldenWallet(0);
    std::vector<std::string> signatures;
    // Random nonces: about half of the raw signatures have a high s, so 64
    // of them all low by chance would be a 1 in 2^64 event.
    for (int i = 0; i < 64; ++i) {
        // Even rounds sign a short text and odd rounds the empty one, so empty data must be
        // signable and verifiable too.
        const std::string& data = i % 2 == 0 ? "a3f1" : "";
        const std::string signature = wallet.signTransaction(data);
        // 144 hex digits are 72 bytes: 6 bytes of DER tags and lengths and two integers of at most
        // 33 bytes.
        EXPECT_LE(signature.size(), 144u);
        EXPECT_TRUE(hasLowS(signature)) << signature;
        EXPECT_TRUE(Wallet::verifySignature(data, signature, wallet.getPublicKey()));
        signatures.push_back(signature);
    }
    // Rounds 0 and 2 sign the same data with the same key, so only the nonce can make them differ.
    EXPECT_NE(signatures[0], signatures[2]);
}

TEST(EcdsaSigning, RefusesWalletsWithoutOneCanonicalIdentity) {
    const auto& golden = orvane::test::goldenWallets()[0];
    const auto& other = orvane::test::goldenWallets()[1];
    std::string upperPublic = golden.publicKey;
    for (char& c : upperPublic) c = static_cast<char>(std::toupper(c));
    const std::string identityError =
        "[WALLET ERROR] HYBRID_KEY_VALIDATION: Signing requires one canonical ECDSA + SPHINCS+ wallet identity";
    const std::string mismatch = "Wallet private/public key mismatch; refusing to sign";
    struct Case {
        const char* label;
        std::string privateKey, publicKey;
        std::string error;
    };
    // The expected error tells how far each case gets. Keys of the wrong length or with a non-hex
    // digit fail the identity check. Well-formed keys that do not belong together fail the
    // comparison, and so does the right public key in capitals, because its spelling counts. The
    // zero secret has a good length and good digits, so it is stopped only when the OpenSSL key is
    // made, as 0 is not a valid scalar.
    const Case cases[] = {
        {"legacy keys", golden.privateKey.substr(0, 64), golden.publicKey.substr(0, 66), identityError},
        {"empty record", "", "", identityError},
        {"non-hex private key", "x" + golden.privateKey.substr(1), golden.publicKey, identityError},
        {"other wallet's ECDSA key", golden.privateKey, other.publicKey.substr(0, 66) + golden.publicKey.substr(66),
         mismatch},
        {"upper-case public key", golden.privateKey, upperPublic, mismatch},
        {"zero secret", std::string(64, '0') + golden.privateKey.substr(64), golden.publicKey,
         "Failed to create EVP_PKEY from private key for signing"},
    };
    for (const Case& c : cases) {
        Wallet wallet;
        // overrideKeys stands outside the try block: it must accept even these records, and the
        // refusal has to come from signTransaction.
        wallet.overrideKeys(c.privateKey, c.publicKey, golden.address);
        try {
            (void)wallet.signTransaction("data");
            ADD_FAILURE() << c.label << " signed";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error) << c.label;
        }
    }
}

TEST(PqSigning, SignsWithTheSecretKeyAndReportsMissingKeys) {
    const Wallet wallet = orvane::test::goldenWallet(0);
    const std::vector<uint8_t> signature = wallet.signMessagePQ("");
    ASSERT_EQ(signature.size(), 49856u);
    // The empty message is a valid input here as well, with a signature of full size.
    EXPECT_TRUE(Wallet::verifySignaturePQ("", signature, wallet.getPQPublicKey()));
    EXPECT_NE(wallet.signMessagePQ(""), signature);  // randomised

    std::vector<uint8_t> empty;
    // A wallet without keys does not throw here, so callers must look for an empty result.
    const std::string line = stderrOf([&] { empty = Wallet().signMessagePQ("x"); });
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(line, "[PQ WALLET] ERROR: No PQ keys available for signing!\n");

    std::vector<uint8_t> untouched = {1, 2, 3};
    const std::string keyLine = stderrOf([&] {
        // 64 bytes is the length of the public key; a secret key has 128. The refused call must
        // leave the output vector as it was.
        EXPECT_FALSE(OrvanePQ::PostQuantumCrypto::sign({}, std::vector<uint8_t>(64, 1), untouched));
    });
    EXPECT_EQ(keyLine, "[PQ] Invalid private key length\n");
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

// One wallet shared by threads that sign at once, each on its own OpenSSL
// objects and its own thread state, which the library frees as each thread ends.
TEST(HybridSigning, ThreadsSigningWithOneWalletAtOnceEachGetValidSignatures) {
    constexpr int kThreads = 4;
    const Wallet wallet = orvane::test::goldenWallet(0);
    struct Signed {
        std::string message, ecdsa;
        std::vector<uint8_t> pq;
    };
    // Sized before the threads start, so the vector never moves its elements. Each thread writes
    // only to its own element, and no lock is needed.
    std::vector<Signed> made(kThreads);
    {
        // The inner block ends the life of the jthreads, whose destructors join. All results are
        // therefore complete before the loop below reads them.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it; wallet and made outlive
            // the threads and can be captured by reference.
            threads.emplace_back([&wallet, &made, t] {
                Signed& out = made[t];
                out.message = "thread " + std::to_string(t);
                out.ecdsa = wallet.signTransaction(out.message);
                out.pq = wallet.signMessagePQ(out.message);
            });
        }
    }
    for (const Signed& s : made) {
        EXPECT_TRUE(Wallet::verifySignature(s.message, s.ecdsa, wallet.getPublicKey())) << s.message;
        EXPECT_TRUE(Wallet::verifySignaturePQ(s.message, s.pq, wallet.getPQPublicKey())) << s.message;
    }
}

// A spend of one output to two receivers, signed by the golden wallet.
class SignedTransaction : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The timestamp, inputs, outputs and message
    // must be final before serializeForSigning is called, since a later change to them would void
    // both signatures.
    static void SetUpTestSuite() {
        const Wallet wallet = orvane::test::goldenWallet(0);
        auto* tx = new Transaction;
        tx->timestamp = 1767225600;
        tx->inputs = {{std::string(64, 'a'), 1, 0}, {std::string(64, 'b'), 0, 0}};
        tx->outputs = {{orvane::test::goldenWallets()[1].address, 5000000000}, {wallet.getAddress(), 1234}};
        tx->message = "rent";
        // One witness serves both inputs. Its signatures cover the second input too, as the
        // changes to inputs[1] below show.
        tx->witnesses.resize(1);
        tx->witnesses[0].hybridPublicKey = wallet.getPublicKey();
        const std::string signingHash = tx->serializeForSigning(0);
        tx->witnesses[0].ecdsaSignature = wallet.signTransaction(signingHash);
        tx->witnesses[0].pqSignature = wallet.signMessagePQ(signingHash);
        tx->id = tx->calculateId();
        transaction_ = tx;
    }
    static void TearDownTestSuite() { delete transaction_; }

    // Both signatures of witness 0 against the transaction's own signing hash.
    static std::pair<bool, bool> verify(const Transaction& tx) {
        const TransactionWitness& witness = tx.witnesses[0];
        const std::string signingHash = tx.serializeForSigning(0);
        std::string ecdsaKey;
        std::vector<uint8_t> pqKey;
        EXPECT_TRUE(Wallet::splitHybridPublicKey(witness.hybridPublicKey, ecdsaKey, pqKey));
        // The ECDSA check takes the whole hybrid key as hex, while the SPHINCS+ check needs its
        // part as raw bytes, which is what the split provides.
        return {Wallet::verifySignature(signingHash, witness.ecdsaSignature, witness.hybridPublicKey),
                Wallet::verifySignaturePQ(signingHash, witness.pqSignature, pqKey)};
    }

    // Owned by the fixture from SetUpTestSuite to TearDownTestSuite and shared by its tests. They
    // must not modify it, or the outcome would depend on their order.
    static Transaction* transaction_;
};
Transaction* SignedTransaction::transaction_ = nullptr;

TEST_F(SignedTransaction, VerifiesAndRoundTripsThroughItsEncoding) {
    EXPECT_EQ(verify(*transaction_), std::make_pair(true, true));
    std::stringstream encoded;
    transaction_->serialize(encoded);
    const Transaction decoded = Transaction::deserialize(encoded);
    EXPECT_EQ(decoded, *transaction_);
    // The id is computed again from the decoded fields, so a field lost on the way would show even
    // if the stored id survived.
    EXPECT_EQ(decoded.calculateId(), transaction_->id);
    EXPECT_EQ(verify(decoded), std::make_pair(true, true));
}

TEST_F(SignedTransaction, EveryChangeOfTheSignedFieldsBreaksBothSignatures) {
    const std::string otherKey = orvane::test::goldenWallets()[1].publicKey;
    struct Change {
        const char* label;
        std::function<void(Transaction&)> apply;
    };
    // Each entry makes one small change: the last digit of a transaction id, one unit of the
    // amount, one bit of the address, the case of one letter in the message. The witness key case
    // fails in another way, since verify() takes its keys from the witness and so checks against
    // the other wallet's keys.
    const Change changes[] = {
        {"timestamp", [](Transaction& tx) { tx.timestamp += 1; }},
        {"spent transaction id", [](Transaction& tx) { tx.inputs[1].previousTxId[63] = 'c'; }},
        {"spent output index", [](Transaction& tx) { tx.inputs[0].outputIndex = 2; }},
        {"input removed", [](Transaction& tx) { tx.inputs.pop_back(); }},
        {"amount", [](Transaction& tx) { tx.outputs[0].amount += 1; }},
        {"receiver", [](Transaction& tx) { tx.outputs[0].receiverAddress[0] ^= 1; }},
        {"output added", [](Transaction& tx) { tx.outputs.push_back(tx.outputs[1]); }},
        {"message", [](Transaction& tx) { tx.message = "Rent"; }},
        {"witness key", [&otherKey](Transaction& tx) { tx.witnesses[0].hybridPublicKey = otherKey; }},
    };
    for (const Change& change : changes) {
        // A fresh copy for each entry keeps the changes from adding up; otherwise the first one
        // would make all later entries fail verification by itself.
        Transaction changed = *transaction_;
        change.apply(changed);
        EXPECT_EQ(verify(changed), std::make_pair(false, false)) << change.label;
    }
}

}  // namespace
