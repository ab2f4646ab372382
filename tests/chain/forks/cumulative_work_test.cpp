/*
 * Checks how cumulative work is handled as decimal text: which strings count as a positive number,
 * and how two of them are ordered by value at any length. Both tests run a table of cases.
 */
#include "chain/forks/CumulativeWork.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace {

// Digits alone are allowed and one must be nonzero, so "007" passes while "000", signs and blanks
// fail. The long case is 2^256 + 1.
TEST(CumulativeWork, AcceptsOnlyPositiveDecimalText) {
    const struct {
        const char* text;
        bool positive;
    } cases[] = {
        {"1", true},   {"007", true}, {"115792089237316195423570985008687907853269984665640564039457584007913129639937", true},
        {"0", false},  {"000", false}, {"", false}, {"12a", false}, {"-1", false}, {"+1", false}, {" 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CumulativeWork::isPositiveDecimal(c.text), c.positive) << '"' << c.text << '"';
}

TEST(CumulativeWork, ComparesAsUnboundedIntegers) {
    const std::string twoTo256 =
        "115792089237316195423570985008687907853269984665640564039457584007913129639936";
    const struct {
        std::string a;
        std::string b;
        int sign;
    } cases[] = {
        {"2", "10", -1},                       // by value, not as text
        {"010", "8", 1},                       // a leading zero is no octal prefix
        {"0009", "9", 0},
        {twoTo256 + "0", twoTo256 + "1", -1},  // beyond 64 and 256 bits
        {twoTo256, "18446744073709551616", 1},
    };
    for (const auto& c : cases) {
        const int sign = CumulativeWork::compare(c.a, c.b);
        // Reduces the result to -1, 0 or 1, as only its sign matters: 5 would give 1 - 0 = 1.
        EXPECT_EQ((sign > 0) - (sign < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_FALSE(orvane::test::errorOf([] { (void)CumulativeWork::compare("1x", "1"); }).empty());
}

}  // namespace
