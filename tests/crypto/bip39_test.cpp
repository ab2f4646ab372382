#include "crypto/bip39.h"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/test_data.h"

namespace {

using orvane::test::unhex;
namespace bip39 = orvane::bip39;

std::vector<uint8_t> bytesOf(const orvane::SecureBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Bip39, CompiledWordListIsThePublishedOne) {
    // The list file's SHA-256 over "word\n" for every word catches a dropped,
    // reordered or misspelt word in the compiled table.
    std::string file;
    for (const std::string_view word : bip39::englishWords()) file.append(word).push_back('\n');
    std::array<uint8_t, 32> digest{};
    ASSERT_EQ(EVP_Digest(file.data(), file.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
    const auto expected = unhex(orvane::test::readJson("bip39.json")["wordlist"]["sha256"]);
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), expected);
}

TEST(Bip39, AgreesWithPublishedVectors) {
    const auto vectors = orvane::test::readJson("bip39.json");
    std::vector<nlohmann::json> entries(vectors["vectors"].begin(), vectors["vectors"].end());
    entries.insert(entries.end(), vectors["empty_passphrase_vectors"].begin(), vectors["empty_passphrase_vectors"].end());
    ASSERT_EQ(entries.size(), 25u);
    for (const auto& entry : entries) {
        const std::string mnemonic = entry["mnemonic"];
        EXPECT_EQ(bip39::mnemonicFromEntropy(unhex(entry["entropy"])), mnemonic);
        EXPECT_TRUE(bip39::isValidMnemonic(mnemonic)) << mnemonic;
        EXPECT_EQ(bytesOf(bip39::mnemonicToSeed(mnemonic, entry["passphrase"].get<std::string>())),
                  unhex(entry["seed"]))
            << mnemonic;
    }
}

TEST(Bip39, RefusesInvalidMnemonics) {
    const auto vectors = orvane::test::readJson("bip39.json");
    for (const auto& entry : vectors["invalid_mnemonics"]) {
        EXPECT_FALSE(bip39::isValidMnemonic(entry["mnemonic"].get<std::string>()))
            << entry["reason"].get<std::string>() << ": " << entry["mnemonic"].get<std::string>();
    }
    // Separators are single blanks and nothing else: a front end normalises
    // white space at the ends itself, and a doubled blank must not pass.
    const std::string valid = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    ASSERT_TRUE(bip39::isValidMnemonic(valid));
    const std::vector<std::string> altered = {
        " " + valid,
        valid + " ",
        valid + "\n",
        "legal  winner thank year wave sausage worth useful legal winner thank yellow",
        "legal\twinner thank year wave sausage worth useful legal winner thank yellow",
        "LEGAL winner thank year wave sausage worth useful legal winner thank yellow",
    };
    for (const std::string& text : altered) {
        EXPECT_FALSE(bip39::isValidMnemonic(text)) << '"' << text << '"';
    }
}

TEST(Bip39, TwentyFourWordChecksumAdmitsOnlyEightLastWords) {
    // With 8 checksum bits only 1 in 256 last words fits: every other list
    // word in the last position must be refused.
    const std::vector<uint8_t> entropy(32, 0x5a);
    const std::string mnemonic = bip39::mnemonicFromEntropy(entropy);
    const std::string stem = mnemonic.substr(0, mnemonic.rfind(' ') + 1);
    size_t accepted = 0;
    for (const std::string_view word : bip39::englishWords()) {
        if (bip39::isValidMnemonic(stem + std::string(word))) ++accepted;
    }
    EXPECT_EQ(accepted, 8u);  // 3 free entropy bits in the last word: 8 words fit the checksum
}

TEST(Bip39, RefusesEntropyOfOtherLengthsAndNonAsciiText) {
    for (const size_t length : {0, 12, 15, 17, 30, 33, 64}) {
        EXPECT_THROW((void)bip39::mnemonicFromEntropy(std::vector<uint8_t>(length)), std::invalid_argument) << length;
    }
    EXPECT_THROW((void)bip39::mnemonicToSeed("caf\xc3\xa9"), std::invalid_argument);
    EXPECT_THROW((void)bip39::mnemonicToSeed("abandon", "p\xc3\xa4ss"), std::invalid_argument);
}

}  // namespace
