// The block module's strict hex: unlike the public fromHex, only lowercase
// counts, so a block field can never carry two spellings of one hash.
#include "consensus/BlockHex.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CryptoUtils.h"

namespace {

// Pairs each text with the bytes it must decode to, or with nothing where the decoder must throw.
// Empty text is valid and gives zero bytes. The refused texts cover upper case, odd length, a
// letter past f, a space, a NUL and bytes above 0x7f. The NUL case passes its length of 2
// explicitly, because a plain literal would shrink to "0" and only repeat the odd-length case.
TEST(BlockHex, StrictDecoderAcceptsOnlyEvenLowercaseText) {
    const struct {
        std::string text;
        std::optional<std::vector<uint8_t>> bytes;  // nothing: refused
    } cases[] = {
        {"", std::vector<uint8_t>{}},
        {"ab", std::vector<uint8_t>{0xab}},
        {"00ff7a", std::vector<uint8_t>{0x00, 0xff, 0x7a}},
        {"AB", std::nullopt},
        {"aB", std::nullopt},
        {"0", std::nullopt},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"00 1", std::nullopt},
        {std::string("0\0", 2), std::nullopt},
        {"\xff\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            EXPECT_EQ(BlockHex::hexToBytes(c.text), *c.bytes);
            continue;
        }
        try {
            (void)BlockHex::hexToBytes(c.text);
            // Reached only when the decoder returned normally; without it an accepted bad text
            // would pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid canonical hexadecimal encoding");
        }
    }
    EXPECT_EQ(fromHex("AB"), std::vector<uint8_t>{0xab}) << "the public decoder stays lenient";
}

// The wrong character sits once at the front and once at the back, so a scan that misses either
// end is caught.
TEST(BlockHex, CanonicalTextHasTheExactLengthAndAlphabet) {
    const std::string zeros(64, '0');
    const struct {
        std::string text;
        bool canonical;
    } cases[] = {
        {zeros, true},
        {"0123456789abcdef" + std::string(48, 'f'), true},
        {std::string(63, '0'), false},
        {std::string(65, '0'), false},
        {"", false},
        {std::string(63, '0') + "A", false},
        {"A" + std::string(63, '0'), false},
        {std::string(63, '0') + "g", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BlockHex::isCanonicalLowerHex(c.text, 64), c.canonical) << c.text;
}

TEST(BlockHex, EncoderWritesTheSameTextAsToHex) {
    // Holds each byte value once, so both digits of a byte run through all sixteen characters.
    std::vector<uint8_t> every(256);
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(BlockHex::bytesToHex(every), toHex(every));
    EXPECT_EQ(BlockHex::hexToBytes(BlockHex::bytesToHex(every)), every);
    EXPECT_EQ(BlockHex::bytesToHex(std::vector<uint8_t>{}), "");
}

}  // namespace
