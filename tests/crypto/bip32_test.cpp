/*
 * Checks the derivation of BIP32 master keys from seeds against published vectors, and the seed
 * lengths it accepts. The vectors give extended keys as Base58Check text while the code under test
 * serializes to raw bytes, so a decoder written here turns the text into bytes and the comparison
 * is made on those.
 */
#include "crypto/bip32.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/test_data.h"

namespace {

using orvane::test::unhex;
namespace bip32 = orvane::bip32;

// Base58Check decoding of a published xprv into its 78-byte payload; the
// four checksum bytes are checked here so that a typo in the data shows.
std::vector<uint8_t> decodeBase58Check(const std::string& text) {
    static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<uint8_t> number;  // big-endian
    for (const char c : text) {
        const size_t digit = alphabet.find(c);
        if (digit == std::string::npos) throw std::invalid_argument("bad base58 in test data");
        // Each character does number = number * 58 + digit, from the last byte up. For "5R" the
        // digits are 4 and 24: 4 * 58 + 24 = 256 leaves byte 0 and carry 1, giving 01 00.
        unsigned carry = static_cast<unsigned>(digit);
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += *it * 58u;
            *it = static_cast<uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        for (; carry != 0; carry >>= 8) number.insert(number.begin(), static_cast<uint8_t>(carry & 0xff));
    }
    // A leading '1' is digit zero and adds nothing to the number, so each one is put back as a
    // zero byte.
    const size_t leadingOnes = std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin();
    number.insert(number.begin(), leadingOnes, 0);
    if (number.size() < 4) throw std::invalid_argument("short base58check in test data");
    const std::vector<uint8_t> payload(number.begin(), number.end() - 4);
    uint8_t once[32], twice[32];
    EVP_Digest(payload.data(), payload.size(), once, nullptr, EVP_sha256(), nullptr);
    EVP_Digest(once, 32, twice, nullptr, EVP_sha256(), nullptr);
    // The checksum is the first four bytes of the double SHA-256 of the payload.
    if (!std::equal(number.end() - 4, number.end(), twice)) throw std::invalid_argument("bad base58check checksum");
    return payload;
}

std::vector<uint8_t> serialized(const bip32::ExtendedKey& key) {
    const auto bytes = bip32::serializePrivate(key);
    return {bytes.begin(), bytes.end()};
}

TEST(Bip32, MasterKeysAgreeWithPublishedVectors) {
    const auto vectors = orvane::test::readJson("bip32-master.json");
    // Without this count, an empty list would pass by never entering the loop.
    ASSERT_EQ(vectors["vectors"].size(), 4u);
    for (const auto& entry : vectors["vectors"]) {
        const auto key = bip32::masterKeyFromSeed(unhex(entry["seed_hex"]));
        const int vector = entry["test_vector"];
        // Key and chain code are compared on their own first, so a failure shows which half is
        // wrong.
        EXPECT_EQ(std::vector<uint8_t>(key.privateKey.begin(), key.privateKey.end()),
                  unhex(entry["master_private_key_hex"]))
            << vector;
        EXPECT_EQ(std::vector<uint8_t>(key.chainCode.begin(), key.chainCode.end()),
                  unhex(entry["master_chain_code_hex"]))
            << vector;
        // The whole payload also covers the version, depth, parent fingerprint and child number in
        // front of them.
        EXPECT_EQ(serialized(key), decodeBase58Check(entry["master_xprv"])) << vector;
    }
}

TEST(Bip32, MasterKeysOfBip39SeedsAgreeWithPublishedVectors) {
    const auto vectors = orvane::test::readJson("bip39.json");
    for (const char* group : {"vectors", "empty_passphrase_vectors"}) {
        for (const auto& entry : vectors[group]) {
            EXPECT_EQ(serialized(bip32::masterKeyFromSeed(unhex(entry["seed"]))), decodeBase58Check(entry["bip32_xprv"]))
                << entry["mnemonic"].get<std::string>();
        }
    }
}

TEST(Bip32, AcceptsSeedsOfSixteenToSixtyFourBytesOnly) {
    for (const size_t length : {size_t{16}, size_t{32}, size_t{64}}) {
        EXPECT_NO_THROW((void)bip32::masterKeyFromSeed(std::vector<uint8_t>(length, 7))) << length;
    }
    // 15 and 65 lie one byte outside the accepted range, whose two ends are tried above.
    for (const size_t length : {size_t{0}, size_t{15}, size_t{65}}) {
        EXPECT_THROW((void)bip32::masterKeyFromSeed(std::vector<uint8_t>(length, 7)), std::invalid_argument) << length;
    }
}

}  // namespace
