// The difficulty arithmetic that the chain state and the light client's
// header check share: compact bits and targets, the work of one block, and
// the retarget of a measured interval with its clamps and the proof-of-work
// limit. Known answers worked out by hand.
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "chain/validation/Difficulty.h"

namespace {

using Difficulty::Integer;

// Exact power of two. Integer must hold more than 256 bits, because the tests also build 2^256
// itself, one past the largest target.
Integer pow2(unsigned exponent) { return Integer(1) << exponent; }

// The top byte of the bits is a length in bytes and the low three are the mantissa, so the target
// is mantissa * 256^(length - 3). For 0x1e00ffff that is 0xffff shifted left by 27 bytes; for
// length 1 the shift goes right by two bytes, leaving 0x12 of 0x123456. A length above 32 gives
// zero.
TEST(DifficultyRules, TargetsAndCompactBitsKnownAnswers) {
    const struct {
        const char* name;
        uint32_t bits;
        Integer target;
    } cases[] = {
        {"the proof-of-work limit", 0x1e00ffff, Integer(0xffff) << (8 * 27)},
        {"a harder target", 0x1d00ffff, Integer(0xffff) << (8 * 26)},
        {"three bytes", 0x03123456, Integer(0x123456)},
        {"a short exponent drops low bytes", 0x01123456, Integer(0x12)},
        {"zero mantissa", 0x1e000000, Integer(0)},
        {"an exponent past 32 bytes", 0x21010000, Integer(0)},
        {"the widest target", 0x20ffffff, (Integer(0xffffff) << (8 * 29))},
        {"an exponent of 33 is past the bytes", 0x2100ffff, Integer(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Difficulty::targetFromBits(c.bits), c.target);
    }
}

// A mantissa whose top bit would be set is shifted down one byte and the length raised by one:
// 0x80 would be 0x01800000 and becomes 0x02008000. By the same step 2^256 - 1 gets length 33,
// which targetFromBits reads as zero, so the two functions are not inverses at that end.
TEST(DifficultyRules, BitsFromTargetIsTheCanonicalCompactForm) {
    const struct {
        const char* name;
        Integer target;
        uint32_t bits;
    } cases[] = {
        {"zero", Integer(0), 0},
        {"the proof-of-work limit", Integer(0xffff) << (8 * 27), 0x1e00ffff},
        {"bytes beyond the mantissa are cut", Integer(0x12345678), 0x04123456},
        {"a top bit moves into the exponent", Integer(0x80), 0x02008000},
        {"a top bit with three bytes", Integer(0x800000) << 8, 0x05008000},
        {"one", Integer(1), 0x01010000},
        {"the largest target", pow2(256) - 1, 0x2100ffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Difficulty::bitsFromTarget(c.target), c.bits);
    }
    // The accepted range is 0 to 2^256 - 1; a value just outside either end throws instead of
    // being cut to fit.
    EXPECT_THROW((void)Difficulty::bitsFromTarget(pow2(256)), std::invalid_argument);
    EXPECT_THROW((void)Difficulty::bitsFromTarget(Integer(-1)), std::invalid_argument);
}

// Work is the whole part of 2^256 / (target + 1). Target 1 therefore gives 2^256 / 2 = 2^255.
TEST(DifficultyRules, BlockWorkIsTwoToThe256OverTargetPlusOne) {
    EXPECT_EQ(Difficulty::workOfBits(0x03000001), pow2(255));  // target 1
    EXPECT_EQ(Difficulty::workOfBits(0x03000000), 0);          // a zero target adds nothing
    EXPECT_EQ(Difficulty::workOfBits(0x21010000), 0);
    EXPECT_EQ(Difficulty::workOfBits(0x1e00ffff), pow2(256) / ((Integer(0xffff) << 216) + 1));
    // The floor, not a rounding: 2^256 / (2^255 + 1) is just under 2.
    EXPECT_EQ(Difficulty::workOfBits(0x20800000), 1);
}

// The new target is old * clamped / 604800, with the interval held between 151200 (a quarter) and
// 2419200 (four times). At 603000 seconds 0xffff becomes 65339.96, stored as 0xff3b.
TEST(DifficultyRules, RetargetClampsTheIntervalAndCapsAtTheLimit) {
    const struct {
        const char* name;
        uint32_t oldBits;
        int64_t measured;
        int64_t clamped;
        uint32_t bits;
        bool capped;
    } cases[] = {
        {"on target", 0x1d00ffff, 604800, 604800, 0x1d00ffff, false},
        {"ten hours is raised to 42", 0x1d00ffff, 36000, 151200, 0x1c3fffc0, false},
        {"one second", 0x1d00ffff, 1, 151200, 0x1c3fffc0, false},
        {"a quarter exactly", 0x1d00ffff, 151200, 151200, 0x1c3fffc0, false},
        {"four times exactly", 0x1d00ffff, 2419200, 2419200, 0x1d03fffc, false},
        {"beyond four times", 0x1d00ffff, 9000000, 2419200, 0x1d03fffc, false},
        {"slower at the limit stays at the limit", 0x1e00ffff, 1209600, 1209600, 0x1e00ffff, true},
        {"on target at the limit", 0x1e00ffff, 604800, 604800, 0x1e00ffff, false},
        {"just under the limit", 0x1e007fff, 1209600, 1209600, 0x1e00fffe, false},
        {"just over the limit is cut back", 0x1e00ffff, 604801, 604801, 0x1e00ffff, true},
        {"a slightly short interval", 0x1e00ffff, 603000, 603000, 0x1e00ff3b, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Difficulty::RetargetResult result = Difficulty::retarget(c.oldBits, c.measured);
        EXPECT_EQ(result.clampedTimespan, c.clamped);
        EXPECT_EQ(result.bits, c.bits);
        EXPECT_EQ(result.cappedAtPowLimit, c.capped);
        // Compact bits drop the low bytes: 604801 seconds at the limit would encode as 0x1e00ffff
        // even uncapped, so the full target is compared too.
        EXPECT_LE(result.target, Difficulty::targetFromBits(0x1e00ffff));
    }
}

}  // namespace
