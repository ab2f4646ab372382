// Mines real blocks: builds the 2 GiB dataset of the base profile.
#include <atomic>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "pow/sha3_digest.h"

namespace {

// Leaves the Merkle root, the nonce and the hash unset, so that mining has to supply them.
Block assembledBlock(uint32_t bits) {
    Block block(1, 1789330000, "mined in a test", std::string(64, 'a'));
    block.stateRoot = std::string(64, 'b');
    block.bits = bits;
    Transaction coinbase;
    coinbase.timestamp = 1789330000;
    coinbase.outputs.emplace_back(10000000000, std::string(40, 'c'));
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    return block;
}

// These bits expand to a target of ffffff followed by zeros. A hash misses it only if its first 24
// bits are all ones, about once in 16.7 million tries, so the search ends almost at once and the
// time goes into the dataset.
TEST(BlockMining, EasyBitsAreMetAndTheResultVerifies) {
    Block block = assembledBlock(0x20ffffff);
    const std::atomic<bool> keepRunning{true};
    testing::internal::CaptureStdout();
    block.mine(keepRunning);
    const std::string output = testing::internal::GetCapturedStdout();

    ASSERT_EQ(block.hash.size(), 64u);
    // With a single transaction the root is its id, which shows that mine() fills in the root
    // itself.
    EXPECT_EQ(block.merkleRoot, block.transactions[0].id);
    EXPECT_EQ(block.vramMB, 2048u);
    EXPECT_EQ(block.ramWalkSteps, 1024u);
    // Recomputes the hash from the finished block, so the nonce and header fields left behind must
    // be the ones that won.
    EXPECT_EQ(block.calculateHashPoWOrV(), block.hash);
    EXPECT_TRUE(Block::isHashBelowTarget(block.hash, Block::bitsToTarget(block.bits)));
    EXPECT_NE(output.find("POWORV_MINING_START: [PoWOrV] Starting mining for block #1 (bits=0x20FFFFFF)"),
              std::string::npos);
    // Expects a run without a GPU; with one ready, the loop announces hybrid mining instead.
    EXPECT_NE(output.find("POWORV_MINING: [PoWOrV] Starting CPU/RAM mining; GPU batch=0"), std::string::npos);
    EXPECT_NE(output.find("*** BLOCK MINED SUCCESSFULLY WITH POWORV! ***\nHash: " + block.hash), std::string::npos);
}

// The flag is already false when mining starts, so no nonce is tried, yet the target is still
// reported.
TEST(BlockMining, AStopRequestEndsTheLoopWithItsWarning) {
    Block block = assembledBlock(0x1e00ffff);
    // A leftover value shows that mine() clears the hash even when it finds nothing.
    block.hash = "stale";
    const std::atomic<bool> keepRunning{false};
    testing::internal::CaptureStdout();
    block.mine(keepRunning);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(block.hash.empty());
    EXPECT_NE(output.find("TARGET_CALCULATED: [PoWOrV] Mining target set (bits: 0x1E00FFFF)"), std::string::npos)
        << "the preparation still runs";
    EXPECT_NE(output.find("\n[BLOCK WARNING] POWORV_MINING_STOPPED: [PoWOrV] Mining process stopped\nSession: block_"),
              std::string::npos);
    EXPECT_NE(output.find("Total hashes: 0\nAverage rate: 0.00 MH/s"), std::string::npos);
}

}  // namespace
