/*
 * Pins down how a wallet record behaves when it is copied, moved, cleared or given new keys, using
 * the golden wallets as known identities. The tests share three helpers: one probes for the seed
 * through key generation, one expects a fully emptied record, and one compares two records through
 * their getters. In the golden texts the SPHINCS+ half follows the classic half, after 64 hex
 * digits in the private key and 66 in the public key, so the tests cut the texts there.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bip32.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "support/wallet_fixtures.h"
#include "wallet/Wallet.h"

namespace {

using orvane::test::stderrOf;
using orvane::test::unhex;

// True when the record holds no seed: key generation then refuses to run.
bool holdsNoSeed(Wallet& wallet) {
    try {
        // The seed is probed by really attempting key generation, hence the non-const reference.
        // On a wallet that has its seed the attempt may succeed and change the keys, so compare
        // any other fields first.
        wallet.generateKeysFromExtKey(orvane::bip32::masterKeyFromSeed(std::vector<uint8_t>(32, 1)));
    } catch (const std::runtime_error& error) {
        // The exact text matters: a runtime_error with another message gives false, so an
        // unrelated failure is not mistaken for a missing seed.
        return std::string(error.what()) == "Cannot create a recoverable hybrid wallet without its BIP39 seed";
    }
    return false;
}

void expectEmpty(Wallet& wallet, const char* label) {
    EXPECT_EQ(wallet.getPrivateKey(), "") << label;
    EXPECT_EQ(wallet.getPublicKey(), "") << label;
    EXPECT_EQ(wallet.getAddress(), "") << label;
    EXPECT_EQ(wallet.getMnemonic(), "") << label;
    EXPECT_TRUE(wallet.getPQPublicKey().empty()) << label;
    EXPECT_FALSE(wallet.hasPQKeys()) << label;  // no SPHINCS+ secret left either
    EXPECT_TRUE(holdsNoSeed(wallet)) << label;
}

// Covers only what these getters show. The seed is not compared, so a test that cares about it
// calls holdsNoSeed as well.
void expectSameIdentity(const Wallet& actual, const Wallet& expected, const char* label) {
    EXPECT_EQ(actual.getPrivateKey(), expected.getPrivateKey()) << label;
    EXPECT_EQ(actual.getPublicKey(), expected.getPublicKey()) << label;
    EXPECT_EQ(actual.getAddress(), expected.getAddress()) << label;
    EXPECT_EQ(actual.getMnemonic(), expected.getMnemonic()) << label;
    EXPECT_EQ(actual.getPQPublicKey(), expected.getPQPublicKey()) << label;
}

TEST(WalletRecord, MovesLeaveTheSourceEmptyAndCopiesAreDeep) {
    const Wallet original = orvane::test::goldenWallet(0);

    Wallet copy(original);
    expectSameIdentity(copy, original, "copy");
    Wallet moved(std::move(copy));
    expectSameIdentity(moved, original, "move construction");
    expectEmpty(copy, "source of move construction");

    // Starting from a filled wallet makes the assignment replace existing values, which
    // construction never has to do.
    Wallet target = orvane::test::goldenWallet(1);
    target = std::move(moved);
    expectSameIdentity(target, original, "move assignment");
    expectEmpty(moved, "source of move assignment");

    Wallet assigned = orvane::test::goldenWallet(1);
    assigned = original;
    expectSameIdentity(assigned, original, "copy assignment");

    const Wallet& alias = assigned;
    assigned = alias;
    expectSameIdentity(assigned, original, "self copy assignment");
    // A move assignment that emptied its source without noticing that source and target are the
    // same object would wipe the record here.
    Wallet& moveAlias = assigned;
    assigned = std::move(moveAlias);
    expectSameIdentity(assigned, original, "self move assignment");
}

TEST(WalletRecord, ClearSensitiveKeepsOnlyThePublicSide) {
    Wallet wallet = orvane::test::goldenWallet(0);
    const std::string publicKey = wallet.getPublicKey();
    wallet.clearSensitive();
    EXPECT_EQ(wallet.getPrivateKey(), "");
    EXPECT_EQ(wallet.getMnemonic(), "");
    EXPECT_TRUE(holdsNoSeed(wallet));
    EXPECT_EQ(wallet.getPublicKey(), publicKey);
    EXPECT_EQ(wallet.getPQPublicKeyHex(), publicKey.substr(66));
    EXPECT_TRUE(wallet.signMessagePQ("x").empty());  // the SPHINCS+ secret is gone
}

TEST(WalletRecord, SetMnemonicReplacesOnlyTheMnemonic) {
    Wallet wallet = orvane::test::goldenWallet(0);
    const std::string privateKey = wallet.getPrivateKey();
    // If the getter returns a reference, the argument aliases the field being replaced, and a
    // setter that wiped the old text before copying would lose it.
    wallet.setMnemonic(wallet.getMnemonic());
    EXPECT_EQ(wallet.getMnemonic(), orvane::test::goldenWallets()[0].mnemonic);
    wallet.setMnemonic("other words");
    EXPECT_EQ(wallet.getMnemonic(), "other words");
    EXPECT_EQ(wallet.getPrivateKey(), privateKey);
}

TEST(WalletRecord, OverrideKeysTakesHybridOrLegacyTextsAndDropsMnemonicAndSeed) {
    const auto& golden = orvane::test::goldenWallets()[0];
    Wallet wallet = orvane::test::goldenWallet(1);
    wallet.overrideKeys(golden.privateKey, golden.publicKey, "any address text");
    EXPECT_EQ(wallet.getPrivateKey(), golden.privateKey);
    EXPECT_EQ(wallet.getAddress(), "any address text");  // not recomputed
    EXPECT_EQ(wallet.getMnemonic(), "");
    EXPECT_TRUE(holdsNoSeed(wallet));
    EXPECT_EQ(wallet.getPQPublicKey(), unhex(golden.pqPublic));
    EXPECT_TRUE(wallet.hasPQKeys());
    // A wallet without the secret returns an empty signature, so a full-length one shows that the
    // key is usable and not merely reported.
    EXPECT_EQ(wallet.signMessagePQ("x").size(), 49856u);  // the secret key vector was decoded too

    // 64 and 66 digits are the classic halves alone. The SPHINCS+ keys left by the hybrid override
    // above must go, or the record would mix two key sets.
    wallet.overrideKeys(golden.privateKey.substr(0, 64), golden.publicKey.substr(0, 66), golden.address);
    EXPECT_TRUE(wallet.getPQPublicKey().empty());
    EXPECT_FALSE(wallet.hasPQKeys());

    // Hybrid texts alone count as SPHINCS+ keys, and their public half is
    // given back in lower case.
    Wallet fromTexts;
    std::string upperPublic = golden.publicKey;
    for (char& c : upperPublic) c = static_cast<char>(std::toupper(c));
    // 320 digits are 64 for the classic key plus 256 for the 128-byte SPHINCS+ secret.
    fromTexts.overrideKeys(std::string(320, '0'), upperPublic, golden.address);
    EXPECT_TRUE(fromTexts.hasPQKeys());
    EXPECT_EQ(fromTexts.getPQPublicKeyHex(), golden.pqPublic);
}

TEST(WalletRecord, OverrideKeysWithBadHexChangesNothing) {
    const auto& golden = orvane::test::goldenWallets()[0];
    Wallet wallet = orvane::test::goldenWallet(1);
    const Wallet before = wallet;
    std::string badPrivate = golden.privateKey;
    // Index 100 lies past the 64 classic digits, in byte (100 - 64) / 2 = 18 of the SPHINCS+
    // secret. Below, index 150 falls in byte (150 - 66) / 2 = 42 of the public half. An override
    // that stored the classic part before decoding the rest would leave a half-changed record.
    badPrivate[100] = 'x';
    std::string badPublic = golden.publicKey;
    badPublic[150] = 'x';
    EXPECT_THROW(wallet.overrideKeys(badPrivate, golden.publicKey, golden.address), std::runtime_error);
    EXPECT_THROW(wallet.overrideKeys(golden.privateKey, badPublic, golden.address), std::runtime_error);
    expectSameIdentity(wallet, before, "after refused override");
    // Checked separately because the identity comparison cannot see a lost seed.
    EXPECT_FALSE(holdsNoSeed(wallet));
}

TEST(WalletRecord, OverridePQKeysExtendsLegacyKeysAndRefusesMismatches) {
    const auto& golden = orvane::test::goldenWallets()[0];
    const std::vector<uint8_t> pqPublic = unhex(golden.pqPublic);
    const std::vector<uint8_t> pqSecret = unhex(golden.privateKey.substr(64));

    Wallet legacy;
    legacy.overrideKeys(golden.privateKey.substr(0, 64), golden.publicKey.substr(0, 66), golden.address);
    const std::string line = stderrOf([&] { legacy.overridePQKeys(pqPublic, pqSecret); });
    EXPECT_EQ(line, "[PQ WALLET] Loaded PQ keys from file (pub: 64 bytes, priv: 128 bytes)\n");
    EXPECT_EQ(legacy.getPrivateKey(), golden.privateKey);
    EXPECT_EQ(legacy.getPublicKey(), golden.publicKey);
    EXPECT_EQ(legacy.getAddress(), golden.address);
    EXPECT_TRUE(legacy.hasPQKeys());

    Wallet uncompressed;
    // With 130 digits the public text is neither the 66-digit classic form nor the 194-digit
    // hybrid one, so it must stay as it is while the private text is still extended.
    uncompressed.overrideKeys(golden.privateKey.substr(0, 64), std::string(130, 'a'), golden.address);
    uncompressed.overridePQKeys(pqPublic, pqSecret);
    EXPECT_EQ(uncompressed.getPrivateKey(), golden.privateKey);
    EXPECT_EQ(uncompressed.getPublicKey(), std::string(130, 'a'));

    std::vector<uint8_t> otherPublic = pqPublic;
    // Flipping one bit keeps the length valid, so the refusal has to come from comparing contents.
    // The secret is changed in its last byte, which a comparison of only a prefix would miss.
    otherPublic[0] ^= 1;
    std::vector<uint8_t> otherSecret = pqSecret;
    otherSecret[127] ^= 1;
    struct Case {
        const char* label;
        std::vector<uint8_t> publicKey, secretKey;
        const char* error;
    };
    // Each row spoils one argument. The short keys also differ in content, so their expected
    // message requires lengths to be checked before contents.
    const Case cases[] = {
        {"63-byte public key", std::vector<uint8_t>(63), pqSecret, "Non-canonical SPHINCS+ key lengths in wallet"},
        {"127-byte secret key", pqPublic, std::vector<uint8_t>(127), "Non-canonical SPHINCS+ key lengths in wallet"},
        {"other public key", otherPublic, pqSecret, "Stored SPHINCS+ public key differs from the hybrid public key"},
        {"other secret key", pqPublic, otherSecret, "Stored SPHINCS+ private key differs from the hybrid private key"},
    };
    for (const Case& c : cases) {
        // A fresh wallet per case keeps a wrongly accepted key from affecting the next one.
        Wallet hybrid = orvane::test::goldenWallet(0);
        try {
            hybrid.overridePQKeys(c.publicKey, c.secretKey);
            ADD_FAILURE() << c.label << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error) << c.label;
        }
        expectSameIdentity(hybrid, orvane::test::goldenWallet(0), c.label);
    }
}

}  // namespace
