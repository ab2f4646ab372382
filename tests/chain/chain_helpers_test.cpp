// Compact bits and targets, the lenient hex decoder and the hybrid-key check
// of a witness.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/ChainHelpers.h"
#include "testkit/SignedTransactions.h"

namespace {

using ChainHelpers::bitsToTargetBytes;
using ChainHelpers::targetToBits;

// Checks the chain helpers against fixed tables of inputs and expected results. Compact bits carry
// a length in bytes in their top byte and a three-byte mantissa below it, while a target is 32
// bytes with the most significant first. The first tests convert bits to targets and back, then
// compress hand-built targets. The hex and key tests contrast a decoder that takes malformed text
// with two checks that accept a single spelling.
std::vector<uint8_t> targetEndingWith(const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> target(32 - tail.size(), 0);
    target.insert(target.end(), tail.begin(), tail.end());
    return target;
}

// The last two values are the edges. With length 1 only the first mantissa byte fits, at byte 31;
// with length 32 the mantissa starts at byte 0.
TEST(CompactBits, CanonicalBitsSurviveTheRoundTrip) {
    for (const uint32_t bits : {0x1e00ffffu, 0x1d00ffffu, 0x1e7fffffu, 0x1c010000u, 0x01010000u, 0x2000ffffu}) {
        SCOPED_TRACE(bits);
        const std::vector<uint8_t> target = bitsToTargetBytes(bits);
        ASSERT_EQ(target.size(), 32u);
        EXPECT_EQ(targetToBits(target), bits);
    }
}

// 0x1e000001 puts 01 at byte 32 - 30 + 2 = 4, which leaves 28 significant bytes and so 0x1c010000.
// A leading mantissa byte of 0x80 or more gets a zero byte in front and the length grows by one,
// as in 0x1f008000.
TEST(CompactBits, NonCanonicalBitsComeBackCanonical) {
    const struct {
        uint32_t bits;
        uint32_t canonical;
    } cases[] = {
        {0x1e000001, 0x1c010000},
        {0x1e800000, 0x1f008000},
        {0x03000001, 0x01010000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(targetToBits(bitsToTargetBytes(c.bits)), c.canonical);
    }
}

TEST(CompactBits, TargetsCompressToTheirKnownBits) {
    std::vector<uint8_t> powLimit(32, 0);
    powLimit[3] = 0xff;
    powLimit[4] = 0xff;
    const struct {
        const char* name;
        std::vector<uint8_t> target;
        uint32_t bits;
    } cases[] = {
        {"zero", std::vector<uint8_t>(32, 0), 0},
        {"proof-of-work limit", powLimit, 0x1e00ffff},
        {"final 01", targetEndingWith({0x01}), 0x01010000},
        {"final 12 34", targetEndingWith({0x12, 0x34}), 0x02123400},
        {"final 80 moves up one byte", targetEndingWith({0x80}), 0x02008000},
        {"all ff", std::vector<uint8_t>(32, 0xff), 0x2100ffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(targetToBits(c.target), c.bits);
    }
}

// Length 0 covers no byte, and 0x21 and 0xff exceed the 32 available. 0x2100ffff is also what the
// all-ff target compresses to, so that target does not survive a round trip.
TEST(CompactBits, ExponentsOutsideTheTargetExpandToZero) {
    for (const uint32_t bits : {0x00ffffffu, 0x2100ffffu, 0xff7fffffu}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(bitsToTargetBytes(bits), std::vector<uint8_t>(32, 0));
    }
}

// A bad second digit leaves the first as the whole value, so "1z" gives 0x01 and not 0x10. An odd
// last digit becomes a byte of its own.
TEST(LenientHex, DecodesPairsWithoutValidation) {
    const struct {
        std::string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", {}},
        {"zz", {0x00}},
        {"1z", {0x01}},
        {"abc", {0xab, 0x0c}},
        {"00ffAb", {0x00, 0xff, 0xab}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChainHelpers::hexToBytes(c.text), c.bytes);
    }
}

TEST(CanonicalHex, AcceptsOnlyLowercaseDigitsOfTheExactLength) {
    EXPECT_TRUE(ChainHelpers::isCanonicalLowerHex("09af", 4));
    EXPECT_FALSE(ChainHelpers::isCanonicalLowerHex("09aF", 4));
    EXPECT_FALSE(ChainHelpers::isCanonicalLowerHex("09a", 4));
    EXPECT_FALSE(ChainHelpers::isCanonicalLowerHex("09afe", 4));
    EXPECT_FALSE(ChainHelpers::isCanonicalLowerHex("09ag", 4));
    EXPECT_TRUE(ChainHelpers::isCanonicalLowerHex("", 0));
}

TEST(HybridKey, HandsOutTheSphincsHalfOfACanonicalKey) {
    const Wallet& wallet = orvane::testkit::fixtureWallet(0);
    TransactionWitness witness;
    witness.hybridPublicKey = wallet.getPublicKey();
    std::vector<uint8_t> pqKey;
    ASSERT_TRUE(ChainHelpers::extractCanonicalHybridKey(witness, pqKey));
    EXPECT_EQ(pqKey, wallet.getPQPublicKey());
}

TEST(HybridKey, RefusesNonCanonicalKeysAndKeepsTheOutput) {
    const std::string good = orvane::testkit::fixtureWallet(0).getPublicKey();
    std::string upper = good;
    // Index 100 lies beyond the 66 characters of the ECDSA part. A decimal digit there is replaced
    // by 'A', so the key holds an upper-case letter whatever the wallet's key is.
    upper[100] = upper[100] >= 'a' ? static_cast<char>(upper[100] - 'a' + 'A') : 'A';
    std::string uncompressedPrefix = good;
    uncompressedPrefix[1] = '4';
    std::string badFirst = good;
    badFirst[0] = '1';
    const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"upper-case digit", upper},
        {"prefix 04", uncompressedPrefix},
        {"first digit 1", badFirst},
        {"one character short", good.substr(0, 193)},
        {"one character long", good + "0"},
        {"ECDSA key alone", good.substr(0, 66)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionWitness witness;
        witness.hybridPublicKey = c.key;
        // The output starts with recognisable content, because a refusal must leave the caller's
        // buffer as it was, neither cleared nor partly filled.
        std::vector<uint8_t> pqKey{1, 2, 3};
        EXPECT_FALSE(ChainHelpers::extractCanonicalHybridKey(witness, pqKey));
        EXPECT_EQ(pqKey, (std::vector<uint8_t>{1, 2, 3}));
    }
}

}  // namespace
