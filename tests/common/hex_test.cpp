/*
 * Checks the conversion between bytes and hex text in both directions, and the exact error for
 * text that is refused.
 */
#include "common/CryptoUtils.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(Hex, EncodesLowercaseWithLeadingZeros) {
    EXPECT_EQ(toHex({0x00, 0x0a, 0xff}), "000aff");
    EXPECT_EQ(toHex({}), "");
}

TEST(Hex, DecodesEitherCase) {
    EXPECT_EQ(fromHex("0A0b"), (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(fromHex(""), std::vector<uint8_t>{});
    std::vector<uint8_t> all(256);
    // Covers each byte value once, including those from 0x80 up, where a signed char would go
    // wrong.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(fromHex(toHex(all)), all);
}

TEST(Hex, RefusesIncompleteOrForeignText) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The position is where the two-character byte starts, not the bad character: in "0z" the z is
    // at 1, but 0 is reported. A "0x" prefix is not skipped.
    const Case cases[] = {
        {"abc", "Hex input must contain complete bytes"},
        {"00zz", "Invalid hex byte at position 2"},
        {"0z", "Invalid hex byte at position 0"},
        {"z0", "Invalid hex byte at position 0"},
        {"0011 2", "Invalid hex byte at position 4"},
        {"0x", "Invalid hex byte at position 0"},
    };
    for (const auto& c : cases) {
        try {
            (void)fromHex(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.text;
        }
    }
}

}  // namespace
