#include "crypto/blake3.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace {

using orvane::test::unhex;

std::vector<uint8_t> digestBytes(const orvane::Blake3Hasher::Digest& digest) {
    return {digest.begin(), digest.end()};
}

TEST(Blake3, MatchesPublishedVectorsForEveryLength) {
    const auto vectors = orvane::test::readJson("blake3.json");
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto& entry : vectors["cases"]) {
        const size_t length = entry["input_len"];
        const auto input = orvane::test::mod251Bytes(length);
        const auto expected = unhex(entry["hash"].get<std::string>().substr(0, 64));
        EXPECT_EQ(digestBytes(orvane::blake3Hash256(input)), expected) << length << " bytes";
    }
}

// Splits at block and chunk boundaries are where an incremental hasher goes
// wrong (a block compressed before the chunk-end flag is known, a subtree
// merged too early), so every vector is fed in pieces of awkward sizes too.
TEST(Blake3, AnySplitOfTheInputGivesTheSameDigest) {
    const auto vectors = orvane::test::readJson("blake3.json");
    for (const size_t piece : {1u, 7u, 63u, 64u, 65u, 1023u, 1024u, 1025u}) {
        for (const auto& entry : vectors["cases"]) {
            const size_t length = entry["input_len"];
            const auto input = orvane::test::mod251Bytes(length);
            orvane::Blake3Hasher hasher;
            for (size_t offset = 0; offset < length; offset += piece) {
                hasher.update(std::span<const uint8_t>(input).subspan(offset, std::min(piece, length - offset)));
            }
            EXPECT_EQ(digestBytes(hasher.finalize()), unhex(entry["hash"].get<std::string>().substr(0, 64)))
                << length << " bytes in pieces of " << piece;
        }
    }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
    const auto input = orvane::test::mod251Bytes(2049);
    orvane::Blake3Hasher hasher;
    hasher.update(std::span<const uint8_t>(input).first(1024));
    (void)hasher.finalize();
    hasher.update(std::span<const uint8_t>(input).subspan(1024));
    EXPECT_EQ(hasher.finalize(), orvane::blake3Hash256(input));
}

}  // namespace
