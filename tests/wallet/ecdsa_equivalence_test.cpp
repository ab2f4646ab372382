// The wallet's ECDSA verification against the OpenSSL verifier it replaced:
// on every key, message and signature below both give the expected verdict
// and write the same report lines, and the wallet gives the same verdicts
// from many threads at once (one shared library context).
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ecdsa_signature_parts.h"
#include "support/test_data.h"
#include "support/wallet_fixtures.h"
#include "testkit/OpenSslEcdsaVerifier.h"
#include "wallet/Wallet.h"

namespace {

using orvane::test::der;
using orvane::test::DerParts;
using orvane::test::hexOf;
using orvane::test::hybridOf;
using orvane::test::negateModOrder;
using orvane::test::split;
using orvane::test::uncompressedOf;
using orvane::test::unhex;

// One input for both verifiers with the verdict each must give. Signature and key are hex texts,
// and some cases break that form on purpose.
struct Case {
    std::string label;
    std::string message, signature, key;
    bool accepted;
};

// What one verifier answered: its verdict and the text it wrote, kept apart so that a test can
// compare either.
struct Outcome {
    bool accepted;
    std::string report;
};

// The report goes into a local stream, so each call yields just its own lines and threads do not
// mix theirs.
Outcome walletVerdict(const Case& c) {
    std::ostringstream report;
    const bool accepted = Wallet::verifySignature(c.message, c.signature, c.key, report);
    return {accepted, report.str()};
}

// Takes the same arguments in the same order as the wallet's call, so a difference in outcome can
// come only from the verifiers.
Outcome openSslVerdict(const Case& c) {
    std::ostringstream report;
    const bool accepted = orvane::testkit::verifyEcdsaWithOpenSsl(c.message, c.signature, c.key, report);
    return {accepted, report.str()};
}

// Overwrites one byte of a hex text without changing its length. Byte 2 is at characters 4 and 5,
// which in a signature is the tag of r. The byte must lie inside the text.
std::string withByte(std::string hex, size_t byte, uint8_t value) {
    const std::string digits = hexOf({value});
    hex.replace(2 * byte, 2, digits);
    return hex;
}

std::string upper(std::string text) {
    // std::toupper is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Gives the shortest DER content for a non-negative integer: leading zeros go, but the last byte
// stays so that zero is still one byte. The input must not be empty, since its first byte is read.
std::vector<uint8_t> minimalInteger(std::vector<uint8_t> magnitude) {
    while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(magnitude.begin());
    // DER integers are signed, so a set top bit needs a zero byte before it. The bytes 00 00 80
    // are first cut to 80 and then become 00 80.
    if (magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
    return magnitude;
}

const std::string kMessage = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every case, made once from the first golden wallet's signatures.
const std::vector<Case>& cases() {
    // A static local is initialized once, even if several threads arrive together, so all tests
    // read the same constant table and the signing is done once.
    static const std::vector<Case> table = [] {
        const Wallet signer = orvane::test::goldenWallet(0);
        const std::string hybrid = signer.getPublicKey();
        // The hybrid text begins with the compressed ECDSA key: 33 bytes, so 66 hex digits.
        const std::string key = hybrid.substr(0, 66);
        const std::string uncompressed = uncompressedOf(key);
        const std::string hybridForm = hybridOf(key);
        const std::string signature = signer.signMessage(kMessage);
        const std::string emptySigned = signer.signMessage("");
        const std::vector<uint8_t> valid = unhex(signature);
        const DerParts parts = split(valid);

        // The curve order n and its neighbours have their top bit set, so each carries a leading
        // zero byte to be read as positive. The cases thus fail for their range and not for their
        // encoding.
        const std::vector<uint8_t> order = unhex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
        const std::vector<uint8_t> orderMinusOne =
            unhex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
        const std::vector<uint8_t> orderPlusOne =
            unhex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142");
        const std::vector<uint8_t> allOnes =
            unhex("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
        std::vector<uint8_t> rPlusTwoTo256 = minimalInteger(parts.r);  // r + 2^256: 33 bytes of magnitude
        // Drops the sign byte, so that only the magnitude of r is padded below.
        if (rPlusTwoTo256[0] == 0) rPlusTwoTo256.erase(rPlusTwoTo256.begin());
        // Pads r to exactly 32 bytes, so the 01 put in front next stands for 2^256 even when r
        // happens to be shorter. A verifier that kept only the low 32 bytes would see the valid r
        // again and accept.
        rPlusTwoTo256.insert(rPlusTwoTo256.begin(), 32 - rPlusTwoTo256.size(), 0);
        rPlusTwoTo256.insert(rPlusTwoTo256.begin(), 0x01);
        // The extra zero leaves the value of r unchanged, so only a check for the shortest
        // encoding can refuse it. The same is done to s below.
        std::vector<uint8_t> zeroBeforeR = parts.r;
        zeroBeforeR.insert(zeroBeforeR.begin(), 0);
        std::vector<uint8_t> zeroBeforeS = parts.s;
        zeroBeforeS.insert(zeroBeforeS.begin(), 0);
        // Without its sign byte and with the top bit set, the number reads as negative in DER. The
        // sign byte must go first, or the bit would be set in the zero byte instead.
        std::vector<uint8_t> negativeR = parts.r;
        if (negativeR[0] == 0) negativeR.erase(negativeR.begin());
        negativeR[0] |= 0x80;
        std::vector<uint8_t> negativeS = parts.s;
        if (negativeS[0] == 0) negativeS.erase(negativeS.begin());
        negativeS[0] |= 0x80;
        // A signature is laid out as 30, length, 02, length of r, r, 02, length of s, s. The
        // length of r is therefore at byte 3 and that of s at 5 plus the size of r, which is byte
        // 37 for a 32-byte r.
        const size_t rLengthAt = 3;
        const size_t sLengthAt = 5 + parts.r.size();
        // Turns the length byte into the two-byte form 81 and length. BER allows that for lengths
        // below 128, while DER demands the short form.
        std::vector<uint8_t> longForm = valid;
        longForm.insert(longForm.begin() + 1, 0x81);
        // Length 80 means that two zero bytes end the sequence, which is why they are appended.
        // This too is BER but not DER.
        std::vector<uint8_t> indefinite = valid;
        indefinite[1] = 0x80;
        indefinite.insert(indefinite.end(), {0, 0});

        // x = 1 is on the curve (1 + 7 = 8 is a square mod p); x = 7 is not;
        // p + 1 is x = 1 again, written at or above the field prime.
        const std::string smallX = "02" + std::string(63, '0') + "1";
        const std::string offCurve = "02" + std::string(63, '0') + "7";
        const std::string fieldPrime = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
        const std::string fieldPrimePlusOne = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30";
        // Keeps x and changes the last hex digit of y, so the length and prefix stay right and
        // only the curve equation fails.
        std::string offCurveUncompressed = uncompressed;
        offCurveUncompressed.back() = offCurveUncompressed.back() == '0' ? '1' : '0';
        // The second digit of the prefix, 2 or 3, selects one of the two points with this x. The
        // flipped key is still a valid point, so the signature must fail in the verification
        // itself and not in key parsing.
        std::string otherParity = key;
        otherParity[1] = otherParity[1] == '2' ? '3' : '2';
        // Prefix 06 or 07 states the parity of a y that is also written out, so flipping it makes
        // the key contradict itself.
        std::string wrongHybridParity = hybridForm;
        wrongHybridParity[1] = wrongHybridParity[1] == '6' ? '7' : '6';

        const auto sig = [](const std::vector<uint8_t>& bytes) { return hexOf(bytes); };
        // Changes one length byte and leaves all other bytes alone, so the stated length no longer
        // fits the content. The offset must point at a length byte of the valid signature.
        const auto withLength = [&](size_t at, int delta) {
            std::vector<uint8_t> bytes = valid;
            bytes[at] = static_cast<uint8_t>(bytes[at] + delta);
            return hexOf(bytes);
        };
        // The high S twin is (r, n - s), which satisfies the same equation as (r, s), so both
        // verifiers are expected to take it. The 73-byte case is one byte above the longest strict
        // encoding: 2 + 2 * (2 + 33) = 72.
        std::vector<Case> all = {
            // Valid signatures, in every form of the key and text the verifier takes.
            {"low S, compressed key", kMessage, signature, key, true},
            {"low S, hybrid key text", kMessage, signature, hybrid, true},
            {"low S, uncompressed key", kMessage, signature, uncompressed, true},
            {"low S, hybrid-encoded key (06/07)", kMessage, signature, hybridForm, true},
            {"high S twin", kMessage, sig(der(parts.r, negateModOrder(parts.s))), key, true},
            {"high S twin, uncompressed key", kMessage, sig(der(parts.r, negateModOrder(parts.s))), uncompressed,
             true},
            {"upper-case texts", kMessage, upper(signature), upper(hybrid), true},
            {"empty message", "", emptySigned, key, true},
            // Valid encodings that do not verify.
            {"other message", kMessage + "0", signature, key, false},
            {"empty message, other signature", "", signature, key, false},
            {"other wallet's key", kMessage, signature, orvane::test::goldenWallet(1).getPublicKey(), false},
            {"the key's other parity", kMessage, signature, otherParity, false},
            {"key at x = 1", kMessage, signature, smallX, false},
            {"s = n - 1", kMessage, sig(der(parts.r, orderMinusOne)), key, false},
            {"r = n - 1", kMessage, sig(der(orderMinusOne, parts.s)), key, false},
            {"r = 1, s = 1", kMessage, sig(der({1}, {1})), key, false},
            // r and s out of range.
            {"r = 0", kMessage, sig(der({0}, parts.s)), key, false},
            {"s = 0", kMessage, sig(der(parts.r, {0})), key, false},
            {"r = n", kMessage, sig(der(order, parts.s)), key, false},
            {"s = n", kMessage, sig(der(parts.r, order)), key, false},
            {"r = n + 1", kMessage, sig(der(orderPlusOne, parts.s)), key, false},
            {"s = n + 1", kMessage, sig(der(parts.r, orderPlusOne)), key, false},
            {"s = 2^256 - 1", kMessage, sig(der(parts.r, allOnes)), key, false},
            {"r + 2^256 (33 bytes)", kMessage, sig(der(rPlusTwoTo256, parts.s)), key, false},
            // DER that is not the one strict encoding.
            {"zero byte before r", kMessage, sig(der(zeroBeforeR, parts.s)), key, false},
            {"zero byte before s", kMessage, sig(der(parts.r, zeroBeforeS)), key, false},
            {"negative r", kMessage, sig(der(negativeR, parts.s)), key, false},
            {"negative s", kMessage, sig(der(parts.r, negativeS)), key, false},
            {"empty r", kMessage, sig(der({}, parts.s)), key, false},
            {"trailing zero byte", kMessage, signature + "00", key, false},
            {"trailing second sequence", kMessage, signature + "3000", key, false},
            {"sequence length + 1", kMessage, withLength(1, 1), key, false},
            {"sequence length - 1", kMessage, withLength(1, -1), key, false},
            {"r length + 1", kMessage, withLength(rLengthAt, 1), key, false},
            {"r length - 1", kMessage, withLength(rLengthAt, -1), key, false},
            {"s length + 1", kMessage, withLength(sLengthAt, 1), key, false},
            {"s length - 1", kMessage, withLength(sLengthAt, -1), key, false},
            {"long-form sequence length", kMessage, sig(longForm), key, false},
            {"indefinite sequence length", kMessage, sig(indefinite), key, false},
            {"set tag for the sequence", kMessage, withByte(signature, 0, 0x31), key, false},
            {"bit string tag for r", kMessage, withByte(signature, 2, 0x03), key, false},
            {"empty signature", kMessage, "", key, false},
            {"73 bytes", kMessage, std::string(146, '3'), key, false},
            {"odd signature text", kMessage, signature.substr(1), key, false},
            {"non-hex signature", kMessage, "zz" + signature.substr(2), key, false},
            // Keys the library must refuse exactly as OpenSSL did, with its line.
            {"hybrid key, wrong parity prefix", kMessage, signature, wrongHybridParity, false},
            {"compressed x with prefix 04", kMessage, signature, "04" + key.substr(2), false},
            {"compressed x with prefix 06", kMessage, signature, "06" + key.substr(2), false},
            {"compressed x with prefix 00", kMessage, signature, "00" + key.substr(2), false},
            {"compressed x with prefix 01", kMessage, signature, "01" + key.substr(2), false},
            {"uncompressed point with prefix 02", kMessage, signature, "02" + uncompressed.substr(2), false},
            {"uncompressed point with prefix 05", kMessage, signature, "05" + uncompressed.substr(2), false},
            {"x off the curve", kMessage, signature, offCurve, false},
            {"uncompressed point off the curve", kMessage, signature, offCurveUncompressed, false},
            {"x = p", kMessage, signature, "02" + fieldPrime, false},
            {"x = p + 1", kMessage, signature, "02" + fieldPrimePlusOne, false},
            {"infinity, one byte", kMessage, signature, "00", false},
            {"infinity, 33 zero bytes", kMessage, signature, std::string(66, '0'), false},
            {"infinity, 65 zero bytes", kMessage, signature, std::string(130, '0'), false},
            {"32-byte key", kMessage, signature, key.substr(0, 64), false},
            {"34-byte key", kMessage, signature, key + "00", false},
            {"64-byte key", kMessage, signature, uncompressed.substr(2), false},
            {"empty key", kMessage, signature, "", false},
            {"odd key text", kMessage, signature, key.substr(1), false},
            {"non-hex key", kMessage, signature, "zz" + key.substr(2), false},
        };
        // Every proper prefix of the valid signature.
        for (size_t length = 1; length < valid.size(); ++length) {
            // Length 0 has its own case above and the full length is the valid signature, so the
            // loop covers what lies between. The length in the label tells which cut failed.
            all.push_back({"first " + std::to_string(length) + " bytes", kMessage,
                           hexOf(std::vector<uint8_t>(valid.begin(), valid.begin() + length)), key, false});
        }
        return all;
    }();
    return table;
}

TEST(EcdsaEquivalence, WalletAndOpenSslGiveTheExpectedVerdictAndTheSameLines) {
    for (const Case& c : cases()) {
        const Outcome wallet = walletVerdict(c);
        const Outcome openSsl = openSslVerdict(c);
        // Both verdicts are compared with the table and not just with each other, so a mistake
        // shared by the two verifiers still shows.
        EXPECT_EQ(openSsl.accepted, c.accepted) << c.label;
        EXPECT_EQ(wallet.accepted, c.accepted) << c.label;
        // The texts must match for accepted cases as well as refused ones, so a line written by
        // only one side fails the test.
        EXPECT_EQ(wallet.report, openSsl.report) << c.label;
    }
}

TEST(EcdsaEquivalence, SignaturesOfEveryGoldenWalletVerifyAlikeInEveryKeyForm) {
    const auto& golden = orvane::test::goldenWallets();
    for (size_t index = 0; index < golden.size(); ++index) {
        const Wallet signer = orvane::test::goldenWallet(index);
        const std::string key = signer.getPublicKey().substr(0, 66);
        const std::string signature = signer.signMessage(kMessage);
        const DerParts parts = split(unhex(signature));
        // Built from the wallet's own signature by replacing s with n - s; r stays as it is.
        const std::string highS = hexOf(der(parts.r, negateModOrder(parts.s)));
        // Four key forms times two signatures give eight checks for each wallet, and each check
        // goes through both verifiers.
        for (const std::string& form : {signer.getPublicKey(), key, uncompressedOf(key), hybridOf(key)}) {
            for (const std::string& text : {signature, highS}) {
                const Case c{"golden " + std::to_string(index), kMessage, text, form, true};
                EXPECT_TRUE(walletVerdict(c).accepted) << c.label << " " << form;
                EXPECT_TRUE(openSslVerdict(c).accepted) << c.label << " " << form;
            }
        }
    }
}

// The library context is made once and shared: verdicts taken on several
// threads at once, the first calls included, are those of one thread.
TEST(EcdsaEquivalence, ThreadsSharingTheContextGetTheSameVerdicts) {
    // Fetched before the threads start, so they only read a finished table.
    const std::vector<Case>& table = cases();
    constexpr int kThreads = 4;
    // Sized before the threads start, so the reference each one takes to its own element stays
    // valid and no two threads write to the same vector.
    std::vector<std::vector<char>> verdicts(kThreads);
    {
        // The jthread destructors join at the end of this inner scope, so the verdicts below are
        // read only after every thread has finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&table, &out = verdicts[t]] {
                for (const Case& c : table) out.push_back(walletVerdict(c).accepted ? 1 : 0);
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        // A short list would make the indexing below run past its end, so the test stops here if
        // the sizes differ.
        ASSERT_EQ(verdicts[t].size(), table.size());
        for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(verdicts[t][i] != 0, table[i].accepted) << table[i].label;
    }
}

}  // namespace
