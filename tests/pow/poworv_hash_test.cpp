/*
 * Checks the proof-of-work hash and its building blocks in two ways. Known-answer tests read one
 * JSON file, turn its text into bytes and words with unhex, hash32 and u64, and compare these with
 * what the PoWOrV functions return. The other tests mostly compare results with each other: they
 * change one input and require the hash to change or to stay the same. No state is shared between
 * tests, so they can run in any order.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_walk.h"
#include "support/test_data.h"

namespace {

using orvane::test::unhex;

// The JSON must hold these values as decimal strings, because get<std::string> throws on a bare
// number; text also keeps values above 2^53 exact in tools that read numbers as doubles.
uint64_t u64(const nlohmann::json& value) { return std::stoull(value.get<std::string>()); }

PoWOrV::Hash32 hash32(const std::string& text) {
    const auto bytes = unhex(text);
    PoWOrV::Hash32 out{};
    // A wrong length is reported but does not stop the helper, so the copy below is bounded by
    // both sizes; short input leaves zeros at the end.
    EXPECT_EQ(bytes.size(), out.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

// Known answers from an independent implementation of the same steps
// (tests/data/generators/poworv_known_answers.py): the base profile, a harder
// one, the cap, a one-byte header and a header that fills one SHA-3 block.
TEST(PoWOrVHash, MatchesIndependentKnownAnswers) {
    const auto answers = orvane::test::readJson("poworv_known_answers.json");
    // Without this an empty list would pass with nothing compared.
    ASSERT_FALSE(answers["hashes"].empty());
    for (const auto& row : answers["hashes"]) {
        const auto header = unhex(row["header"]);
        const uint32_t bits = row["bits"];
        const uint64_t nonce = u64(row["nonce"]);
        SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << bits << " nonce " << std::dec << nonce
                                        << " header " << header.size() << " bytes");
        // The first hash is checked apart from the final one, so a failure shows which stage went
        // wrong.
        EXPECT_EQ(PoWOrV::calculateH1ForHeader(header, nonce), hash32(row["h1"]));
        EXPECT_EQ(PoWOrV::verifyHashLowMemory(header, bits, nonce), hash32(row["hash"]));
    }
}

TEST(PoWOrVHash, DatasetSeedAndWordsMatchKnownAnswers) {
    const auto answers = orvane::test::readJson("poworv_known_answers.json");
    for (const auto& row : answers["seeds"]) {
        const uint32_t mebibytes = row["mib"];
        const uint32_t steps = row["steps"];
        const auto seed = PoWOrV::makeDatasetSeed(mebibytes, steps);
        EXPECT_EQ(seed, unhex(row["seed"])) << mebibytes << " MiB";
        // The lanes come from the stored seed, not the computed one, so a seed error does not also
        // fail every word.
        const auto lanes = PoWOrV::detail::seedLanes(hash32(row["seed"]));
        // The words are an object keyed by index as text, which lets the file list scattered
        // positions.
        for (const auto& [index, word] : row["words"].items()) {
            EXPECT_EQ(PoWOrV::detail::datasetWord(lanes, std::stoull(index)), u64(word)) << "word " << index;
        }
    }
}

TEST(PoWOrVHash, DatasetSeedTakesSizeBeforeSteps) {
    // A seed built from, say, the sum of the two numbers would be equal for both orders.
    EXPECT_NE(PoWOrV::makeDatasetSeed(2048, 1024), PoWOrV::makeDatasetSeed(1024, 2048));
    EXPECT_EQ(PoWOrV::makeDatasetSeed(2048, 1024).size(), 32u);
}

TEST(PoWOrVHash, SipHashOfOneWord) {
    EXPECT_EQ(PoWOrV::siphash24_u64(0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0x1111222233334444ULL),
              0xfacd245e039fdadfULL);
    const auto rows = orvane::test::readJson("poworv_known_answers.json")["siphash"];
    for (const auto& row : rows) {
        EXPECT_EQ(PoWOrV::siphash24_u64(u64(row["k0"]), u64(row["k1"]), u64(row["m"])), u64(row["out"]));
    }
}

TEST(PoWOrVHash, ProofHexMatchesKnownAnswer) {
    const auto proof = orvane::test::readJson("poworv_known_answers.json")["proof"];
    EXPECT_EQ(PoWOrV::poworvProofHex(hash32(proof["a"]), hash32(proof["b"]), proof["x"], proof["y"]),
              proof["hex"].get<std::string>());
}

TEST(PoWOrVHash, RefusesAnEmptyHeaderWithItsText) {
    try {
        (void)PoWOrV::verifyHashLowMemory({}, 0x1e00ffff, 1);
        // Reached only when nothing was thrown; an exception of another type passes the handler
        // and fails the test too.
        FAIL() << "an empty header was hashed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "PoWOrV verifier received an empty header");
    }
}

std::vector<uint8_t> blockLikeHeader() {
    std::vector<uint8_t> header = {'O', 'R', 'V', 'P', 'O', 'W', '1', 0};
    // The 8 bytes above plus 156 from the loop make 164, so i never wraps; the values run 3, 32,
    // 61 and so on modulo 256.
    for (uint8_t i = 0; header.size() < 164; ++i) header.push_back(static_cast<uint8_t>(i * 29 + 3));
    return header;
}

TEST(PoWOrVHash, EveryBitOfHeaderAndNonceCounts) {
    const auto header = blockLikeHeader();
    const uint64_t nonce = 0x5a5a5a5a12345678ULL;
    const auto reference = PoWOrV::verifyHashLowMemory(header, 0x1e00ffff, nonce);
    for (size_t bit = 0; bit < header.size() * 8; ++bit) {
        auto flipped = header;
        // Bit 13, for example, is bit 5 of byte 1, mask 0x20.
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(PoWOrV::verifyHashLowMemory(flipped, 0x1e00ffff, nonce), reference) << "header bit " << bit;
    }
    for (unsigned bit = 0; bit < 64; ++bit) {
        EXPECT_NE(PoWOrV::verifyHashLowMemory(header, 0x1e00ffff, nonce ^ (1ULL << bit)), reference)
            << "nonce bit " << bit;
    }
}

// The bits enter only through the memory profile.
TEST(PoWOrVHash, BitsWithTheSameProfileGiveTheSameHash) {
    const auto header = blockLikeHeader();
    const auto base = PoWOrV::verifyHashLowMemory(header, 0x1e00ffff, 77);
    for (const uint32_t sameProfile : {0x1e00fffeu, 0x1e00f800u, 0x1f00ffffu, 0x207fffffu}) {
        EXPECT_EQ(PoWOrV::verifyHashLowMemory(header, sameProfile, 77), base) << std::hex << sameProfile;
    }
    // One below 0xf800 the profile grows from 2048 MiB and 1024 steps to 2062 and 1039.
    EXPECT_NE(PoWOrV::verifyHashLowMemory(header, 0x1e00f7ff, 77), base);
    // A zero mantissa and an exponent below 3 both count as hardest and share the capped profile.
    EXPECT_EQ(PoWOrV::verifyHashLowMemory(header, 0x1e000000, 77), PoWOrV::verifyHashLowMemory(header, 0x02ffffff, 77));
}

}  // namespace
