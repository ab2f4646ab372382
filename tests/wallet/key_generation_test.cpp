/*
 * Checks that wallet keys are a fixed function of the mnemonic or seed, and that bad input is
 * refused without disturbing what the wallet already holds. Some tests restore wallets and compare
 * them with the golden records, others call the SPHINCS+, OpenSSL and BIP32 layers directly with
 * stored vectors and boundary values. Refusals are compared by their exact text, so rewording such
 * an error in the wallet code means changing it here too. Where a message goes to stderr, the call
 * runs inside stderrOf, which returns what was written.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bip32.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "support/wallet_fixtures.h"
#include "wallet/OpenSSL3Helpers.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"
#include "wallet/WalletBoostUtils.h"

namespace {

using orvane::test::stderrOf;
using orvane::test::unhex;

std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The high half of the byte comes first: 0xa3 gives digits[10] and digits[3], so "a3". The
    // case of the digits matters because the results are compared as strings.
    for (const uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

// The golden values were computed outside the node (see the "how" field of
// wallet-golden.json and tests/wallet/make_golden_wallets.py).
TEST(KeyGeneration, RestorationReproducesTheIndependentlyComputedIdentity) {
    // Each record gets a new Wallet, so no key can carry over from the record before.
    for (const auto& golden : orvane::test::goldenWallets()) {
        Wallet wallet;
        wallet.loadFromMnemonic(golden.mnemonic);
        EXPECT_EQ(wallet.getMnemonic(), golden.mnemonic);
        EXPECT_EQ(wallet.getPrivateKey(), golden.privateKey) << golden.mnemonic;
        EXPECT_EQ(wallet.getPublicKey(), golden.publicKey) << golden.mnemonic;
        EXPECT_EQ(wallet.getAddress(), golden.address) << golden.mnemonic;
        EXPECT_EQ(wallet.getPQPublicKeyHex(), golden.pqPublic) << golden.mnemonic;
        EXPECT_TRUE(wallet.hasPQKeys());
    }
}

TEST(KeyGeneration, TypedFormsOfTheMnemonicRestoreTheSameWallet) {
    const auto& golden = orvane::test::goldenWallets()[1];
    std::string shouted = golden.mnemonic;
    for (char& c : shouted) c = static_cast<char>(std::toupper(c));
    // One form is in capitals, the other has white space around it. Both must come back from
    // getMnemonic() as the stored text, so the wallet keeps the cleaned form and not the one that
    // was typed.
    for (const std::string& typed : {shouted, " \t\n" + golden.mnemonic + "\r\n\v\f "}) {
        Wallet wallet;
        wallet.loadFromMnemonic(typed);
        EXPECT_EQ(wallet.getMnemonic(), golden.mnemonic);
        EXPECT_EQ(wallet.getAddress(), golden.address);
        EXPECT_EQ(wallet.getPrivateKey(), golden.privateKey);
    }
}

TEST(KeyGeneration, RefusesBadMnemonicsAndLeavesTheRecordAsItWas) {
    const std::string twelve = orvane::test::goldenWallets()[1].mnemonic;  // legal winner ... yellow
    std::string threeDoubleBlanks = twelve;
    // Doubles the first three blanks. After an insert at i the pair fills i and i + 1, so the
    // extra step together with ++i lands on the next word; without it the same gap would be found
    // again and take all three blanks.
    for (int i = 0, done = 0; done < 3; ++i) {
        if (threeDoubleBlanks[i] == ' ') {
            threeDoubleBlanks.insert(i, " ");
            ++done;
            i += 1;
        }
    }
    const std::string countError = "Invalid mnemonic word count: ";
    struct Case {
        const char* label;
        std::string text;
        std::string error;
    };
    // The count errors show that fields are split at single blanks: a double blank adds an empty
    // field (12 + 1 = 13), while a tab separates nothing, so "legal\twinner" is one field and 11
    // remain. Three double blanks give 15, a legal count, so that text gets past the count and
    // fails on its words. "zoo" is in the BIP39 word list and is there to break the checksum,
    // whereas "bitcoin" is not in the list at all.
    const Case cases[] = {
        {"empty", "", "Empty mnemonic provided"},
        {"white space only", " \t\n ", "Empty mnemonic provided"},
        {"11 words", twelve.substr(0, twelve.rfind(' ')), countError + "11. Expected: 12, 15, 18, 21, or 24 words"},
        {"double blank, 13 fields", twelve.substr(0, 5) + " " + twelve.substr(5),
         countError + "13. Expected: 12, 15, 18, 21, or 24 words"},
        {"tab between words", "legal\t" + twelve.substr(6), countError + "11. Expected: 12, 15, 18, 21, or 24 words"},
        {"double blanks, 15 fields", threeDoubleBlanks, "Mnemonic words or checksum are invalid"},
        {"wrong last word", orvane::test::goldenWallets()[0].mnemonic.substr(
                                0, orvane::test::goldenWallets()[0].mnemonic.rfind(' ')) + " zoo",
         "Mnemonic words or checksum are invalid"},
        {"unknown word", "bitcoin" + twelve.substr(5), "Mnemonic words or checksum are invalid"},
    };
    for (const Case& c : cases) {
        // Starts from a wallet that already has an identity, so that the checks after the failed
        // load can tell a kept record from a cleared or half-replaced one.
        Wallet wallet = orvane::test::goldenWallet(0);
        const std::string expected = "[WALLET ERROR] MNEMONIC_VALIDATION: " + c.error;
        const std::string errors = stderrOf([&] {
            try {
                wallet.loadFromMnemonic(c.text);
                ADD_FAILURE() << c.label << " accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), expected) << c.label;
            }
        });
        // The failure shows up twice: the exception carries the validation text, and the log line
        // wraps that same text in a second prefix. Comparing the whole output also proves that
        // nothing else was printed.
        EXPECT_EQ(errors, "[WALLET ERROR] MNEMONIC_LOAD_FAILED: " + expected + "\n") << c.label;
        EXPECT_EQ(wallet.getAddress(), orvane::test::goldenWallets()[0].address) << c.label;
        EXPECT_EQ(wallet.getMnemonic(), orvane::test::goldenWallets()[0].mnemonic) << c.label;
    }
}

TEST(KeyGeneration, NewWalletIsRestoredExactlyFromItsMnemonicAndNoSecretIsPrinted) {
    // Both captures must start before the first wallet is made, since generation and restoration
    // are what might print a secret.
    testing::internal::CaptureStdout();
    const orvane::test::StderrCapture capture;
    const Wallet created = Wallet::generateNewWithMnemonic();
    Wallet restored;
    restored.loadFromMnemonic(created.getMnemonic());
    const std::string output = testing::internal::GetCapturedStdout() + capture.text();

    // 24 words joined by single blanks have 23 blanks.
    EXPECT_EQ(std::count(created.getMnemonic().begin(), created.getMnemonic().end(), ' '), 23);
    EXPECT_TRUE(WalletBoostUtils::validateWalletIntegrity(created.getPrivateKey(), created.getPublicKey(),
                                                          created.getAddress()));
    // Sizes are in hex digits. The public key is 33 bytes of compressed ECDSA key and 64 of
    // SPHINCS+ key, 97 * 2 = 194; the private key is 32 + 128 bytes, 160 * 2 = 320.
    EXPECT_EQ(created.getPublicKey().size(), 194u);
    EXPECT_EQ(created.getPrivateKey().size(), 320u);
    EXPECT_EQ(restored.getPrivateKey(), created.getPrivateKey());
    EXPECT_EQ(restored.getPublicKey(), created.getPublicKey());
    EXPECT_EQ(restored.getAddress(), created.getAddress());
    EXPECT_EQ(restored.getPQPublicKey(), created.getPQPublicKey());

    // Proves that the capture really holds the log; with an empty output the searches below would
    // pass without testing anything.
    EXPECT_NE(output.find("Generated mnemonic with 24 words"), std::string::npos);
    // Besides the whole mnemonic, this looks for the ECDSA secret (the first 64 digits), the first
    // 32 bytes of the SPHINCS+ secret key, and the start of the mnemonic, which would give away a
    // shortened print.
    for (const std::string& secret : {created.getMnemonic(), created.getPrivateKey().substr(0, 64),
                                      created.getPrivateKey().substr(64, 64), created.getMnemonic().substr(0, 20)}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << "a secret reached a log line";
    }
    // A second wallet must get another mnemonic; equal ones would mean that the entropy repeats.
    EXPECT_NE(Wallet::generateNewWithMnemonic().getMnemonic(), created.getMnemonic());
}

TEST(KeyGeneration, SphincsKeysFollowTheSeedAndAnEmptySeedChangesNothing) {
    const auto& golden = orvane::test::goldenWallets()[0];
    Wallet wallet;
    wallet.derivePQKeysFromSeed(unhex(golden.bip39Seed));
    EXPECT_EQ(wallet.getPQPublicKeyHex(), golden.pqPublic);
    // Deriving again on the same wallet must replace the keys with equal ones, so the result
    // depends on the seed and not on the state left by the first call.
    wallet.derivePQKeysFromSeed(unhex(golden.bip39Seed));
    EXPECT_EQ(wallet.getPQPublicKeyHex(), golden.pqPublic);
    // The refusal has to come before the old keys are touched: the public key is still the golden
    // one afterwards and hasPQKeys() stays true.
    EXPECT_THROW(wallet.derivePQKeysFromSeed({}), std::runtime_error);
    EXPECT_EQ(wallet.getPQPublicKeyHex(), golden.pqPublic);
    EXPECT_TRUE(wallet.hasPQKeys());
}

TEST(KeyGeneration, SeededKeyPairAgreesWithPublishedVectorsAndNeedsNinetySixBytes) {
    const auto vectors = orvane::test::readJson("sphincs-shake-256f-simple.json");
    for (const auto& pair : vectors["keypair_vectors"]) {
        std::vector<uint8_t> publicKey;
        orvane::SecureBytes secretKey;
        ASSERT_TRUE(OrvanePQ::PostQuantumCrypto::generateKeyPairFromSeed(unhex(pair["seed"]), publicKey, secretKey));
        EXPECT_EQ(hexOf(publicKey), pair["pk"].get<std::string>());
        // The secret key is copied into a plain vector because hexOf takes no other container.
        EXPECT_EQ(hexOf({secretKey.begin(), secretKey.end()}), pair["sk"].get<std::string>());
    }
    // Tries no bytes at all and the two neighbours of 96, so a check for "at least" or "at most"
    // 96 would be caught as well.
    for (const size_t length : {size_t{0}, size_t{95}, size_t{97}}) {
        // The outputs are filled beforehand, so a refused call that clears or resizes them is
        // noticed.
        std::vector<uint8_t> publicKey = {1, 2};
        orvane::SecureBytes secretKey = {3};
        const std::string line = stderrOf([&] {
            EXPECT_FALSE(OrvanePQ::PostQuantumCrypto::generateKeyPairFromSeed(std::vector<uint8_t>(length, 7),
                                                                               publicKey, secretKey));
        });
        EXPECT_EQ(line, "[PQ] Seed must be exactly 96 bytes for SPHINCS+-SHAKE-256f\n");
        EXPECT_EQ(publicKey, (std::vector<uint8_t>{1, 2}));
        EXPECT_EQ(secretKey.size(), 1u);
    }
}

TEST(KeyGeneration, KeyObjectsExistOnlyForScalarsBetweenOneAndTheOrderMinusOne) {
    const std::vector<uint8_t> order = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    std::vector<uint8_t> orderMinusOne = order;
    // The last byte goes from 0x41 to 0x40, so no borrow into the other bytes is needed.
    orderMinusOne[31] -= 1;
    std::vector<uint8_t> one(32, 0);
    one[31] = 1;
    struct Case {
        const char* label;
        std::vector<uint8_t> secret;
        bool valid;
    };
    // Both ends of the valid range stand next to their invalid neighbours: 0 and 1, n - 1 and n.
    // The 31 and 33 byte values fail through their length, so a short secret is not padded and a
    // long one is not cut.
    const Case cases[] = {
        {"zero", std::vector<uint8_t>(32, 0), false}, {"order", order, false},
        {"all ones", std::vector<uint8_t>(32, 0xff), false}, {"31 bytes", std::vector<uint8_t>(31, 1), false},
        {"33 bytes", std::vector<uint8_t>(33, 1), false}, {"one", one, true},
        {"order minus one", orderMinusOne, true},
    };
    for (const Case& c : cases) {
        const auto key = OpenSSL3Helpers::createKeyFromPrivateBytes(c.secret.data(), c.secret.size());
        EXPECT_EQ(key != nullptr, c.valid) << c.label;
    }
    // 1·G is the generator, whose compressed form is published.
    const auto key = OpenSSL3Helpers::createKeyFromPrivateBytes(one.data(), one.size());
    std::vector<uint8_t> compressed;
    ASSERT_TRUE(OpenSSL3Helpers::getPublicKeyBytesCompressed(key.get(), compressed));
    // The leading 02 marks an even Y; the 32 bytes after it are X.
    EXPECT_EQ(hexOf(compressed), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

TEST(KeyGeneration, KeysFromTheMasterKeyNeedTheSeed) {
    Wallet wallet;
    const auto masterKey = orvane::bip32::masterKeyFromSeed(std::vector<uint8_t>(64, 9));
    try {
        wallet.generateKeysFromExtKey(masterKey);
        ADD_FAILURE() << "keys made without a seed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot create a recoverable hybrid wallet without its BIP39 seed");
    }
    // The refusal leaves no ECDSA half behind: the wallet is as empty as before the call.
    EXPECT_EQ(wallet.getPublicKey(), "");
}

}  // namespace
