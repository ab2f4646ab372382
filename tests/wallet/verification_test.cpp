/*
 * Checks how a wallet's ECDSA and SPHINCS+ signatures are verified, then address derivation,
 * hybrid key splitting, hex checks, message shapes and OpenSSL's error queue. Two fixtures each
 * sign one message with golden wallet 0 before their tests run and keep the signature in static
 * pointers. The tests copy that signature or key, alter the copy and run it through a table of
 * labelled cases. For many refusals the text on standard error is compared in full as well, so a
 * changed, missing or additional line fails a test just as a wrong answer does.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "support/StderrCapture.h"
#include "support/ecdsa_signature_parts.h"
#include "support/test_data.h"
#include "support/wallet_fixtures.h"
#include "wallet/OpenSSL3Helpers.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"
#include "wallet/WalletBoostUtils.h"

namespace {

using orvane::test::der;
using orvane::test::DerParts;
using orvane::test::hexOf;
using orvane::test::negateModOrder;
using orvane::test::split;
using orvane::test::stderrOf;
using orvane::test::uncompressedOf;
using orvane::test::unhex;

// Works on its own copy, so the signature and key shared by the tests stay as they are. Digits
// pass through unchanged: "0a9f" becomes "0A9F", the same bytes in another spelling.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The secp256k1 group order n, n + 1 and 2^256 - 1 as DER integers (a
// leading zero, since their top bit is set).
const std::vector<uint8_t> kOrder = unhex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
const std::vector<uint8_t> kOrderPlusOne = unhex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142");
const std::vector<uint8_t> kAllOnes = unhex("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");

// Holds one wallet and one signature of kMessage for all tests of the suite. The tests only read
// them and copy before altering, so they can run in any order or one at a time.
class EcdsaVerification : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The wallet has to come first, since the signature on the next line is made with it. Both
        // are created here rather than as static objects, so no wallet is restored before the test
        // program has started.
        wallet_ = new Wallet(orvane::test::goldenWallet(0));
        signature_ = new std::string(wallet_->signMessage(kMessage));
    }
    static void TearDownTestSuite() {
        delete wallet_;
        delete signature_;
    }
    static constexpr const char* kMessage = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    static Wallet* wallet_;
    static std::string* signature_;
};
Wallet* EcdsaVerification::wallet_ = nullptr;
std::string* EcdsaVerification::signature_ = nullptr;

TEST_F(EcdsaVerification, AcceptsEveryFormOfTheSigningKey) {
    const std::string& hybrid = wallet_->getPublicKey();
    // The hybrid key is 194 hex characters for 97 bytes: 66 characters for the 33-byte compressed
    // ECDSA point, then 128 for the 64-byte SPHINCS+ key. Cutting at 66 leaves a complete ECDSA
    // key.
    const std::string compressed = hybrid.substr(0, 66);
    struct Case {
        const char* label;
        std::string signature, key;
    };
    // The foreign tail keeps the total at 66 + 128 = 194 characters, so the key still has the
    // hybrid length. As 'z' is no hex digit, the case also fails if the tail is merely decoded.
    const Case cases[] = {
        {"hybrid key", *signature_, hybrid},
        {"compressed key", *signature_, compressed},
        {"uncompressed key", *signature_, uncompressedOf(compressed)},
        {"upper-case hex", upper(*signature_), upper(hybrid)},
        // The SPHINCS+ half is never looked at here.
        {"hybrid key with foreign tail", *signature_, compressed + std::string(128, 'z')},
    };
    for (const Case& c : cases) EXPECT_TRUE(Wallet::verifySignature(kMessage, c.signature, c.key)) << c.label;
}

TEST_F(EcdsaVerification, AcceptsHighSFormOfAValidSignature) {
    // For a valid (r, s) the pair (r, n - s) is valid too: it leads to the mirrored curve point,
    // which has the same x coordinate, and r depends on x alone. Verification must therefore
    // accept both forms; telling them apart is left to hasHighS.
    const DerParts parts = split(unhex(*signature_));
    const std::string highS = hexOf(der(parts.r, negateModOrder(parts.s)));
    // Without this check a negation that changed nothing would turn the test into a second run of
    // the plain signature.
    ASSERT_NE(highS, *signature_);
    EXPECT_TRUE(Wallet::verifySignature(kMessage, highS, wallet_->getPublicKey()));
}

TEST_F(EcdsaVerification, HasHighSNamesOnlyAStrictSignatureWithSInTheUpperHalf) {
    const DerParts parts = split(unhex(*signature_));
    // This is (n - 1) / 2, as n is odd: it ends in 20a0 where n ends in 4141. It is the largest
    // low s; one more is n minus this value and so the smallest high s.
    const std::vector<uint8_t> halfOrder = unhex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    std::vector<uint8_t> aboveHalf = halfOrder;
    // The last byte goes from a0 to a1, so there is no carry into the byte before it.
    aboveHalf.back() += 1;
    std::vector<uint8_t> aboveHalfPadded = aboveHalf;
    aboveHalfPadded.insert(aboveHalfPadded.begin(), 0x00);  // not minimal: the top bit is clear
    const std::vector<uint8_t> order = unhex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    struct Case {
        const char* label;
        std::string signature;
        bool high;
    };
    // A true answer needs both a well-formed signature and an s between half the order and the
    // order. The value n lies above the half but is out of range, so it counts as not high, as do
    // text that is not hex and an empty string. None of these may throw.
    const Case cases[] = {
        {"the signer's low-S signature", *signature_, false},
        {"its high-S twin", hexOf(der(parts.r, negateModOrder(parts.s))), true},
        {"s at exactly half the order", hexOf(der(parts.r, halfOrder)), false},
        {"s one above half the order", hexOf(der(parts.r, aboveHalf)), true},
        {"s equal to the order", hexOf(der(parts.r, order)), false},
        {"s above half, not strict DER", hexOf(der(parts.r, aboveHalfPadded)), false},
        {"not hex", "zz", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Wallet::hasHighS(c.signature), c.high) << c.label;
}

TEST_F(EcdsaVerification, RefusesTamperedSignaturesMessagesAndKeys) {
    const std::string& key = wallet_->getPublicKey();
    EXPECT_FALSE(Wallet::verifySignature(std::string(kMessage) + "0", *signature_, key));
    // A well-formed key of another wallet: everything parses, so the refusal has to come from the
    // signature equation.
    EXPECT_FALSE(Wallet::verifySignature(kMessage, *signature_, orvane::test::goldenWallet(1).getPublicKey()));
    std::string otherParity = key.substr(0, 66);
    // The second character selects between the prefixes 02 and 03. Swapping it keeps x but names
    // the point with the negated y, which is a valid key, only not the signer's.
    otherParity[1] = otherParity[1] == '2' ? '3' : '2';
    EXPECT_FALSE(Wallet::verifySignature(kMessage, *signature_, otherParity));

    const std::vector<uint8_t> valid = unhex(*signature_);
    // Every byte is altered twice, in its lowest and in its highest bit, so tags, lengths, r and s
    // are all covered. The high bit also matters for the encoding: on the first content byte of an
    // integer it is the DER sign.
    for (size_t byte = 0; byte < valid.size(); ++byte) {
        for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
            std::vector<uint8_t> flipped = valid;
            flipped[byte] ^= mask;
            EXPECT_FALSE(Wallet::verifySignature(kMessage, hexOf(flipped), key)) << "byte " << byte;
        }
    }
}

// Malformed DER is treated as a plain "no": the result is false and nothing is written. The next
// test covers input that does get a line on standard error.
TEST_F(EcdsaVerification, RefusesNonStrictDerSilently) {
    const std::vector<uint8_t> valid = unhex(*signature_);
    const DerParts parts = split(valid);
    std::vector<uint8_t> zeroBeforeR = parts.r;
    // The additional zero is never minimal. If r has no padding, its top bit is clear and needs
    // none; if it has a padding zero already, there are now two.
    zeroBeforeR.insert(zeroBeforeR.begin(), 0);
    std::vector<uint8_t> trailing = valid;
    trailing.push_back(0);
    std::vector<uint8_t> longForm = valid;  // 0x30 0x81 <len>: long form where the short one fits
    // A signature starting 0x30 0x45 becomes 0x30 0x81 0x45. The length value is still correct, so
    // a lenient reader would accept it, while DER demands the shortest form.
    longForm.insert(longForm.begin() + 1, 0x81);
    std::vector<uint8_t> negativeS = parts.s;
    // The top bit of the first content byte is the sign of a DER integer. A padding zero, if there
    // is one, is removed first so that the bit is set in the value itself.
    if (negativeS[0] == 0) negativeS.erase(negativeS.begin());
    negativeS[0] |= 0x80;

    struct Case {
        const char* label;
        std::vector<uint8_t> signature;
    };
    // Both r and s must lie in 1 to n - 1, which the cases probe at 0, n, n + 1 and 2^256 - 1. The
    // 73-byte case is one byte above the longest strict signature: 2 for the outer header plus
    // twice 2 + 33 gives 72.
    const Case cases[] = {
        {"zero byte before r", der(zeroBeforeR, parts.s)},
        {"trailing byte", trailing},
        {"long-form length", longForm},
        {"negative s", der(parts.r, negativeS)},
        {"zero r", der({0}, parts.s)},
        // Integers at or above the group order n are never a valid r or s.
        {"r = n", der(kOrder, parts.s)},
        {"s = n", der(parts.r, kOrder)},
        {"r = n + 1", der(kOrderPlusOne, parts.s)},
        {"s = 2^256 - 1", der(parts.r, kAllOnes)},
        {"empty", {}},
        {"73 bytes", std::vector<uint8_t>(73, 0x30)},
    };
    for (const Case& c : cases) {
        // The expectation may sit inside the capture: GoogleTest reports failures on standard
        // output, so a failed one does not show up in the captured text.
        const std::string errors = stderrOf([&] {
            EXPECT_FALSE(Wallet::verifySignature(kMessage, hexOf(c.signature), wallet_->getPublicKey())) << c.label;
        });
        EXPECT_EQ(errors, "") << c.label;
    }
}

TEST_F(EcdsaVerification, RefusesMalformedTextWithTheStageInTheReason) {
    const std::string& key = wallet_->getPublicKey();
    struct Case {
        const char* label;
        std::string signature, key, line;
    };
    const std::string offCurve = "02" + std::string(64, '0') + "07";  // x = 7: x^3 + 7 is no square mod p
    // Each text is damaged so that it gets as far as the stage its line names. Dropping one
    // character leaves an odd count of hex digits; "zz" plus 64 digits keeps the length of a
    // compressed key, so decoding fails at position 0; 68 digits decode well but give 34 bytes,
    // which is no length of an ECDSA key.
    const Case cases[] = {
        {"odd signature text", signature_->substr(1), key,
         "[ERROR] Exception during signature verification: Hex input must contain complete bytes\n"},
        {"non-hex key", *signature_, "zz" + key.substr(2, 64),
         "[ERROR] Exception during signature verification setup: Invalid hex byte at position 0\n"},
        {"empty key", *signature_, "", "[ERROR VERIFY] Empty public key bytes!\n"},
        {"34-byte key", *signature_, key.substr(0, 68),
         "[ERROR] Failed to create EVP_PKEY from public key for verification\n"},
        {"point off the curve", *signature_, offCurve.substr(0, 66),
         "[ERROR] Failed to create EVP_PKEY from public key for verification\n"},
    };
    for (const Case& c : cases) {
        const std::string errors =
            stderrOf([&] { EXPECT_FALSE(Wallet::verifySignature(kMessage, c.signature, c.key)) << c.label; });
        // Comparing the whole capture rather than searching in it also proves that one refusal
        // writes one line and no more.
        EXPECT_EQ(errors, c.line) << c.label;
    }
}

// Holds one SPHINCS+ signature for the suite, together with the signer's key in both accepted
// forms: the 64 bytes alone and the 97-byte hybrid key. Tests alter copies only.
class PqVerification : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The wallet is needed only while the suite is set up. The keys and the signature are
        // copied into vectors of their own, so they outlive it.
        const Wallet wallet = orvane::test::goldenWallet(0);
        publicKey_ = new std::vector<uint8_t>(wallet.getPQPublicKey());
        hybridKey_ = new std::vector<uint8_t>(unhex(wallet.getPublicKey()));
        signature_ = new std::vector<uint8_t>(wallet.signMessagePQ(kMessage));
    }
    static void TearDownTestSuite() {
        delete publicKey_;
        delete hybridKey_;
        delete signature_;
    }
    static constexpr const char* kMessage = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    static std::vector<uint8_t>* publicKey_;
    static std::vector<uint8_t>* hybridKey_;
    static std::vector<uint8_t>* signature_;
};
std::vector<uint8_t>* PqVerification::publicKey_ = nullptr;
std::vector<uint8_t>* PqVerification::hybridKey_ = nullptr;
std::vector<uint8_t>* PqVerification::signature_ = nullptr;

TEST_F(PqVerification, AcceptsTheSphincsKeyAloneOrInsideTheHybridKey) {
    // Stops the test at once if the size is off. The tampering test relies on the same number for
    // its cases one byte longer and one byte shorter.
    ASSERT_EQ(signature_->size(), 49856u);
    EXPECT_TRUE(Wallet::verifySignaturePQ(kMessage, *signature_, *publicKey_));
    EXPECT_TRUE(Wallet::verifySignaturePQ(kMessage, *signature_, *hybridKey_));
    // The lower-level call is given the bare 64-byte key. Picking that key out of the hybrid form
    // is checked through Wallet above.
    EXPECT_TRUE(OrvanePQ::PostQuantumCrypto::verifyString(kMessage, *signature_, *publicKey_));
}

TEST_F(PqVerification, RefusesTamperingWithTheReasonOnStandardError) {
    std::vector<uint8_t> flippedSignature = *signature_;
    // One bit in byte 24928 of 49856 changes and the length stays right, so the refusal must come
    // from the verification itself and not from a length check. The flipped bit in byte 40 of the
    // key works the same way.
    flippedSignature[flippedSignature.size() / 2] ^= 0x04;
    std::vector<uint8_t> flippedKey = *publicKey_;
    flippedKey[40] ^= 0x01;
    std::vector<uint8_t> foreignEcdsaHalf = *hybridKey_;  // only bytes 33..96 count
    // A zero prefix byte does not even start a valid compressed point. The case is accepted only
    // as long as the first 33 bytes are skipped without being parsed.
    std::fill(foreignEcdsaHalf.begin(), foreignEcdsaHalf.begin() + 33, 0);
    std::vector<uint8_t> signatureLonger = *signature_;
    signatureLonger.push_back(0);
    const std::vector<uint8_t> signatureShorter(signature_->begin(), signature_->end() - 1);

    struct Case {
        const char* label;
        std::string message;
        std::vector<uint8_t> signature, key;
        bool accepted;
        const char* line;
    };
    // The table stores plain pointers from c_str(), so these two strings must be named variables
    // that live as long as the table. Temporaries would leave the pointers dangling.
    const std::string invalidLength = "[PQ] Invalid public key or signature length\n";
    const std::string failed = "[PQ] Signature verification FAILED\n";
    // Three refusals are told apart: an empty input, a wrong length and a failed verification. An
    // empty key has a wrong length as well but must get the line about emptiness, so that test has
    // to come first. The 65-byte key is one byte longer than the bare form and far from the hybrid
    // 97. The accepted case expects no output.
    const Case cases[] = {
        {"ECDSA half ignored", kMessage, *signature_, foreignEcdsaHalf, true, ""},
        {"flipped signature bit", kMessage, flippedSignature, *publicKey_, false, failed.c_str()},
        {"flipped key bit", kMessage, *signature_, flippedKey, false, failed.c_str()},
        {"other message", "x", *signature_, *publicKey_, false, failed.c_str()},
        {"other wallet's key", kMessage, *signature_, orvane::test::goldenWallet(1).getPQPublicKey(), false,
         failed.c_str()},
        {"49857-byte signature", kMessage, signatureLonger, *publicKey_, false, invalidLength.c_str()},
        {"49855-byte signature", kMessage, signatureShorter, *publicKey_, false, invalidLength.c_str()},
        {"65-byte key", kMessage, *signature_, std::vector<uint8_t>(65, 1), false, invalidLength.c_str()},
        {"empty key", kMessage, *signature_, {}, false, "[PQ VERIFY] Empty signature or public key!\n"},
        {"empty signature", kMessage, {}, *publicKey_, false, "[PQ VERIFY] Empty signature or public key!\n"},
    };
    for (const Case& c : cases) {
        const std::string errors = stderrOf(
            [&] { EXPECT_EQ(Wallet::verifySignaturePQ(c.message, c.signature, c.key), c.accepted) << c.label; });
        EXPECT_EQ(errors, c.line) << c.label;
    }
}

TEST(Address, IsHash160OfTheDecodedKeyBytes) {
    // The expected hashes come from a data file and not from the wallet code, so the two cannot be
    // wrong together.
    const auto vectors = orvane::test::readJson("hash160.json");
    for (const auto& entry : vectors["hash160_published"]) {
        const std::string input = entry["input_hex"];
        EXPECT_EQ(Wallet::deriveAddress(input), entry["hash160"].get<std::string>());
        // Upper-case text gives the same address because the decoded bytes are hashed, not the
        // characters.
        EXPECT_EQ(Wallet::deriveAddress(upper(input)), entry["hash160"].get<std::string>());
    }
    EXPECT_EQ(Wallet::deriveAddress(""), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");  // HASH160 of nothing
    for (const auto& golden : orvane::test::goldenWallets()) {
        EXPECT_EQ(Wallet::deriveAddress(golden.publicKey), golden.address);  // all 97 bytes hashed
    }
    // Two ways of not being hex: an odd number of digits, and an even number with a character
    // outside the alphabet. Both throw, unlike the empty string, which has an address.
    EXPECT_THROW((void)Wallet::deriveAddress("abc"), std::runtime_error);
    EXPECT_THROW((void)Wallet::deriveAddress("0g"), std::runtime_error);
}

TEST(SplitHybridPublicKey, SplitsHybridKeysPassesLegacyKeysAndRefusesOtherLengths) {
    const std::string hybrid = orvane::test::goldenWallets()[0].publicKey;
    // "before" and {9} are markers. After a success they must be gone; after a refused length they
    // must still be there, which shows that the outputs were not touched.
    std::string ecdsa = "before";
    std::vector<uint8_t> pq = {9};
    ASSERT_TRUE(Wallet::splitHybridPublicKey(hybrid, ecdsa, pq));
    EXPECT_EQ(ecdsa, hybrid.substr(0, 66));
    EXPECT_EQ(pq, unhex(hybrid.substr(66)));

    // 66 and 130 characters are the compressed and the uncompressed ECDSA key. The text is all
    // 'a', whose first byte aa is no valid key prefix, so only the length decides here. pq is set
    // to {9} again to prove that it gets emptied.
    for (const size_t length : {size_t{66}, size_t{130}}) {
        const std::string legacy(length, 'a');
        pq = {9};
        ASSERT_TRUE(Wallet::splitHybridPublicKey(legacy, ecdsa, pq)) << length;
        EXPECT_EQ(ecdsa, legacy);
        EXPECT_TRUE(pq.empty());
    }
    // Lengths next to the accepted 66 and 194, and zero. A caller that ignores the false result
    // keeps its old values.
    for (const size_t length : {size_t{0}, size_t{65}, size_t{67}, size_t{193}, size_t{195}}) {
        ecdsa = "before";
        pq = {9};
        EXPECT_FALSE(Wallet::splitHybridPublicKey(std::string(length, 'a'), ecdsa, pq)) << length;
        EXPECT_EQ(ecdsa, "before");
        EXPECT_EQ(pq, std::vector<uint8_t>{9});
    }
    // A bad SPHINCS+ half throws after the ECDSA half is assigned.
    std::string badTail = hybrid;
    // Position 100 lies behind the first 66 characters, so the ECDSA half stays intact and only
    // decoding the rest can fail.
    badTail[100] = 'x';
    ecdsa.clear();
    EXPECT_THROW((void)Wallet::splitHybridPublicKey(badTail, ecdsa, pq), std::runtime_error);
    EXPECT_EQ(ecdsa, hybrid.substr(0, 66));
}

TEST(WalletHexChecks, AcceptEitherCaseAtTheKeyLengths) {
    using WalletBoostUtils::isValidHexString;
    // A length of 0 means that any length will do, whereas 4 and 5 are compared with the actual
    // count. An empty string is refused even when any length is allowed.
    EXPECT_TRUE(isValidHexString("aBc0", 0));
    EXPECT_TRUE(isValidHexString("aBc0", 4));
    EXPECT_FALSE(isValidHexString("aBc0", 5));
    EXPECT_FALSE(isValidHexString("", 0));
    EXPECT_FALSE(isValidHexString("ag", 0));

    struct Case {
        size_t privateLength, publicLength, addressLength;
        bool valid;
    };
    // 320 characters are the hybrid private key, 64 for ECDSA and 256 for SPHINCS+; 64 alone is
    // the classical one. The pair 320 and 66 is valid, so each length is checked by itself and the
    // two need not belong to the same kind of wallet. Each refused row spoils exactly one length.
    const Case cases[] = {{320, 194, 40, true},  {64, 66, 40, true},   {64, 130, 40, true}, {320, 66, 40, true},
                          {319, 194, 40, false}, {320, 193, 40, false}, {320, 194, 41, false}, {0, 194, 40, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(WalletBoostUtils::validateWalletIntegrity(std::string(c.privateLength, 'F'),
                                                            std::string(c.publicLength, 'e'),
                                                            std::string(c.addressLength, '0')),
                  c.valid)
            << c.privateLength << "/" << c.publicLength << "/" << c.addressLength;
    }
    // The length is right at 319 + 1 = 320, so only the last character, which is no hex digit, can
    // cause the refusal.
    EXPECT_FALSE(WalletBoostUtils::validateWalletIntegrity(std::string(319, 'a') + "g", std::string(194, 'a'),
                                                           std::string(40, 'a')));
}

TEST(WalletLines, HaveTheirFixedShapes) {
    EXPECT_EQ(WalletBoostUtils::formatError("SEED_GENERATION", "Failed to generate seed from mnemonic"),
              "[WALLET ERROR] SEED_GENERATION: Failed to generate seed from mnemonic");
    // A percent sign has to come through unchanged, which it would not if the message were used as
    // a format string.
    EXPECT_EQ(WalletBoostUtils::formatError("A", "100% sure"), "[WALLET ERROR] A: 100% sure");
    // The time differs between runs, so only its shape is compared. MatchesRegex has to match the
    // complete text, which rules out anything before or after it.
    EXPECT_THAT(WalletBoostUtils::formatInfo("ENTROPY", "ok"),
                testing::MatchesRegex(R"(\[WALLET INFO [0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-)"
                                      R"([0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] ENTROPY: ok)"));
}

// A refused point is an answer: it leaves nothing in OpenSSL's error queue
// for a later diagnostic line to name as its own failure.
TEST(OpenSslKeys, ARefusedPointLeavesTheErrorQueueEmpty) {
    const std::vector<uint8_t> offCurve = unhex("02" + std::string(64, '0') + "07");
    // OpenSSL's error queue belongs to the thread and keeps entries until they are taken out.
    // Clearing it first ensures that what is found below was left by this call.
    ERR_clear_error();
    EXPECT_FALSE(OpenSSL3Helpers::createKeyFromPublicBytes(offCurve));
    // Peeking returns the oldest entry without removing it; 0 means that the queue is empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
