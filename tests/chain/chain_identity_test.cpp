// The frozen identity of the chain. Any change to an encoding, hash or text
// that feeds the genesis block or the consensus commitment fails here first;
// re-freezing is deliberate (tools/genesis_identity) and changes the network.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"
#include "common/CryptoUtils.h"
#include "pow/poworv.h"
#include "support/test_data.h"

namespace {

std::string pinnedGenesisEncoding() {
    std::ifstream in(orvane::test::dataPath("genesis_block.hex"));
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    const std::vector<uint8_t> bytes = orvane::test::unhex(hex);
    return {bytes.begin(), bytes.end()};
}

TEST(ChainIdentity, GenesisBlockIsRebuiltByteForByte) {
    const Block genesis = Genesis::buildAlphaBlock();
    EXPECT_EQ(genesis.toRawData(), pinnedGenesisEncoding());
    // The proof-of-work header as computed by tests/data/generators/genesis_block.py.
    EXPECT_EQ(toHex(genesis.buildPowHeader()),
              "4f5256504f5731000100000000000000000000000000000000000000000000000000000000000000000000000000000"
              "07aa8f4c1ec743e2db2a518c7e2a212c546e2c27a18ff30a71b8ab915388a3d5ed6e86edb45b9b0dea71293f59d3201e1ea9"
              "e82eca607bfed00d7147f20a738f09ddfbd3d22c25cdd7538c7b4611c2f2dd4d058c8e609d676b7dec2c85c36812ec2fba66"
              "a00000000ffff001e0008000000040000");
}

TEST(ChainIdentity, GenesisHashIsItsProofOfWorkAndMeetsTheGenesisBits) {
    const Block genesis = Genesis::buildAlphaBlock();
    const std::string hash =
        PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(genesis.buildPowHeader(), genesis.bits, genesis.nonce));
    EXPECT_EQ(hash, ChainIdentity::GENESIS_HASH);
    EXPECT_EQ(genesis.hash, hash);
    EXPECT_LE(hash, Block::bitsToTarget(0x1e00ffff));
}

TEST(ChainIdentity, CommitmentsMatchTheBuiltInDigests) {
    EXPECT_TRUE(Block::validateAICommitment()) << "ChainGuard rules or initial state changed";
    EXPECT_EQ(Block::calculateConsensusHash(), ChainIdentity::EXPECTED_CONSENSUS_HASH);
}

}  // namespace
