/*
 * Checks SHA3-256 digests of short messages and their lowercase hex text; digests are compared
 * through hashToHex, so the first test depends on both functions.
 */
#include "pow/sha3_digest.h"

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace {

TEST(Sha3Digest, HashesWholeVectors) {
    EXPECT_EQ(PoWOrV::hashToHex(PoWOrV::finalHashSHA3(std::vector<uint8_t>{})),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(PoWOrV::hashToHex(PoWOrV::finalHashSHA3(std::vector<uint8_t>{'a', 'b', 'c'})),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Sha3Digest, HexKeepsLeadingZeros) {
    PoWOrV::Hash32 hash{};
    // Printed without padding, this byte would shorten the text to 63 characters.
    hash[0] = 0x0a;
    hash[31] = 0xff;
    const std::string text = PoWOrV::hashToHex(hash);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 2), "0a");
    EXPECT_EQ(text.substr(62), "ff");
}

}  // namespace
