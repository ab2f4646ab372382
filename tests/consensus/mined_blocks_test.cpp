// The blocks under tests/data that the end-to-end runs feed to real daemons
// (made once by tools/mine_test_blocks): each must carry real proof of work
// under the production verifier (this program links no seam) and chain from
// the built-in genesis block; the two branches must differ from block 1 on.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "consensus/ChainIdentity.h"
#include "support/test_data.h"

namespace {

std::vector<Block> readBranch(const std::string& name) {
    std::ifstream in(orvane::test::dataPath(name));
    EXPECT_TRUE(in) << name;
    std::vector<Block> blocks;
    for (std::string line; std::getline(in, line);) {
        const std::vector<uint8_t> bytes = orvane::test::unhex(line);
        blocks.push_back(Block::fromRawData(std::string(bytes.begin(), bytes.end())));
    }
    return blocks;
}

TEST(MinedBlocks, CarryRealProofOfWorkAndChainFromGenesis) {
    for (const char* file : {"mined_branch_a.hex", "mined_branch_b.hex"}) {
        const std::vector<Block> blocks = readBranch(file);
        ASSERT_FALSE(blocks.empty()) << file;
        std::string parentHash(ChainIdentity::GENESIS_HASH);
        int64_t parentTime = ChainIdentity::GENESIS_TIMESTAMP;
        int32_t parentIndex = 0;
        for (const Block& block : blocks) {
            SCOPED_TRACE(std::string(file) + " block " + std::to_string(block.index));
            EXPECT_EQ(block.index, parentIndex + 1);
            EXPECT_EQ(block.previousHash, parentHash);
            EXPECT_GT(block.timestamp, parentTime);
            EXPECT_EQ(block.bits, Block::HARDCORE_BITS);
            EXPECT_EQ(block.merkleRoot, block.calculateMerkleRoot());
            EXPECT_EQ(block.calculateHashPoWOrV(), block.hash);
            EXPECT_TRUE(Block::isHashBelowTarget(block.hash, Block::bitsToTarget(block.bits)));
            parentHash = block.hash;
            parentTime = block.timestamp;
            parentIndex = block.index;
        }
    }
    EXPECT_NE(readBranch("mined_branch_a.hex").front().hash, readBranch("mined_branch_b.hex").front().hash);
}

}  // namespace
