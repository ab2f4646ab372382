#include "pow/scaling_rules.h"

#include <gtest/gtest.h>

namespace {

// The consensus instance's values; the block model declares the same record.
constexpr OrvanePoWOrV::ScalingRules kRules{0x1e00ffff, 2048, 1024, 14746, 14746, 97, 11, 14, 100};

struct Profile {
    uint32_t bits;
    uint32_t mebibytes;
    uint32_t steps;
};

TEST(ScalingRules, WorkedValues) {
    const Profile table[] = {
        {0x1e00ffff, 2048, 1024},    // the reference itself
        {0x1e00f800, 2048, 1024},    // level 0
        {0x1e00f7ff, 2062, 1039},    // level 1
        {0x1e000001, 2501, 1513},    // level 31
        {0x1e010000, 2048, 1024},    // mantissa above the reference
        {0x1f00ffff, 2048, 1024},    // a larger exponent
        {0x207fffff, 2048, 1024},    // the easiest bits
        {0x1d00ffff, 3466, 2556},    // level 97
        {0x1d7fffff, 2998, 2050},    // mantissa term clamped to -32
        {0x1c00ffff, 4885, 4089},    // level 194
        {0x1b00ffff, 6304, 5623},    // level 291
        {0x1a00ffff, 7723, 7156},    // level 388
        {0x150127ff, 14745, 14744},  // level 868, just below the cap
        {0x150123ff, 14746, 14746},  // level 869, the cap
        {0x03000001, 14746, 14746},  // level 2650
        {0x1e000000, 14746, 14746},  // zero mantissa: hardest
        {0x02ffffff, 14746, 14746},  // exponent 2: hardest
        {0x00000000, 14746, 14746},
        {0x01123456, 14746, 14746},
        {0x1effffff, 2048, 1024},    // mantissa far above: level -97 - 32
    };
    for (const auto& row : table) {
        EXPECT_EQ(OrvanePoWOrV::ramBufferMiB(row.bits, kRules), row.mebibytes) << std::hex << row.bits;
        EXPECT_EQ(OrvanePoWOrV::ramWalkSteps(row.bits, kRules), row.steps) << std::hex << row.bits;
    }
}

TEST(ScalingRules, ProfileNeverLeavesItsBoundsAndGrowsWithDifficulty) {
    uint32_t previousSize = 0;
    uint32_t previousSteps = 0;
    // From easy to hard: every exponent from 0x20 down to 3 with a few mantissas.
    for (uint32_t exponent = 0x20; exponent >= 3; --exponent) {
        for (uint32_t mantissa : {0x7fffffu, 0x00ffffu, 0x00f800u, 0x000001u}) {
            const uint32_t bits = (exponent << 24) | mantissa;
            const uint32_t size = OrvanePoWOrV::ramBufferMiB(bits, kRules);
            const uint32_t steps = OrvanePoWOrV::ramWalkSteps(bits, kRules);
            EXPECT_GE(size, 2048u);
            EXPECT_LE(size, 14746u);
            EXPECT_GE(steps, 1024u);
            EXPECT_LE(steps, 14746u);
            EXPECT_GE(size, previousSize) << std::hex << bits;
            EXPECT_GE(steps, previousSteps) << std::hex << bits;
            previousSize = size;
            previousSteps = steps;
        }
    }
}

TEST(ScalingRules, RulesWithoutAGrowthRangeKeepTheBaseSteps) {
    OrvanePoWOrV::ScalingRules flat = kRules;
    flat.maxRamMB = 2048;
    EXPECT_EQ(OrvanePoWOrV::ramBufferMiB(0x1d00ffff, flat), 2048u);
    EXPECT_EQ(OrvanePoWOrV::ramWalkSteps(0x1d00ffff, flat), 1024u);

    OrvanePoWOrV::ScalingRules zeroBase = kRules;
    zeroBase.baseBits = 0x1e000000;
    EXPECT_EQ(OrvanePoWOrV::ramBufferMiB(0x1d00ffff, zeroBase), 2048u);
    EXPECT_EQ(OrvanePoWOrV::ramWalkSteps(0x1d00ffff, zeroBase), 1024u);
}

// Under the consensus cap every level from about 870 up gives the same
// profile, so a cap far above it shows which level the bits really have:
// exponent 3 is an ordinary level (27 x 97 + 31 = 2650 for mantissa 1), only
// exponents below 3 and a zero mantissa are the hardest level, 10000.
TEST(ScalingRules, OnlyExponentsBelowThreeAndZeroMantissasAreTheHardestLevel) {
    OrvanePoWOrV::ScalingRules wide = kRules;
    wide.maxRamMB = 200000;
    wide.maxSteps = 200000;
    const Profile table[] = {
        {0x03000001, 40813, 39989},    // level 2650
        {0x02ffffff, 148333, 148065},  // hardest
        {0x1e000000, 148333, 148065},  // hardest
    };
    for (const auto& row : table) {
        EXPECT_EQ(OrvanePoWOrV::ramBufferMiB(row.bits, wide), row.mebibytes) << std::hex << row.bits;
        EXPECT_EQ(OrvanePoWOrV::ramWalkSteps(row.bits, wide), row.steps) << std::hex << row.bits;
    }
}

}  // namespace
