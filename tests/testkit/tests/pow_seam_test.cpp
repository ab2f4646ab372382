// The proof-of-work seam that chain tests mine under: a cheap hash for every
// block but the genesis block, which keeps its real proof of work.
#include "testkit/PowSeam.h"

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"
#include "pow/poworv.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::testkit::seamHash;

TEST(PowSeam, BlockHashIsSha3OfHeaderAndNonceWithTwoLeadingZeroBytes) {
    orvane::testkit::ChainBuilder chain;
    const Block block = chain.addBlock();
    const std::vector<uint8_t> header = block.buildPowHeader();

    for (const uint64_t nonce : {uint64_t{0}, block.nonce, uint64_t{0xffffffffffffffff}}) {
        const PoWOrV::Hash32 plain = PoWOrV::calculateH1ForHeader(header, nonce);
        PoWOrV::Hash32 expected = plain;
        expected[0] = expected[1] = 0;
        EXPECT_EQ(PoWOrV::verifyHashLowMemory(header, block.bits, nonce), expected) << nonce;
        EXPECT_EQ(seamHash(header, nonce), expected) << nonce;
        EXPECT_NE(PoWOrV::detail::lowMemoryHash(header, block.bits, nonce), expected)
            << "the real verifier must still be reachable and differ";
    }
    EXPECT_EQ(block.calculateHashPoWOrV(), PoWOrV::hashToHex(seamHash(header, block.nonce)));
}

TEST(PowSeam, AboutOneNonceIn256MeetsTheBaseBits) {
    orvane::testkit::ChainBuilder chain;
    const std::vector<uint8_t> header = chain.addBlock().buildPowHeader();
    const std::string target = Block::bitsToTarget(Block::HARDCORE_BITS);

    constexpr uint64_t kNonces = 8192;  // 32 expected winners
    int winners = 0;
    for (uint64_t nonce = 0; nonce < kNonces; ++nonce) {
        const std::string hash = PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(header, Block::HARDCORE_BITS, nonce));
        if (hash <= target) ++winners;
    }
    // Zeroing one byte too few or too many would give about 0 or 8192.
    EXPECT_GE(winners, 10);
    EXPECT_LE(winners, 80);
}

TEST(PowSeam, BlockCheckRefusesANonceThatMissesTheTarget) {
    orvane::testkit::ChainBuilder chain;
    Block block = chain.addBlock();
    const std::string target = Block::bitsToTarget(block.bits);
    const orvane::test::StderrCapture capture;  // the target test reports its successes
    EXPECT_TRUE(Block::isHashBelowTarget(block.calculateHashPoWOrV(), target));

    uint64_t missing = block.nonce + 1;
    while (Block::isHashBelowTarget(PoWOrV::hashToHex(seamHash(block.buildPowHeader(), missing)), target)) ++missing;
    block.nonce = missing;
    EXPECT_FALSE(Block::isHashBelowTarget(block.calculateHashPoWOrV(), target));
    static_cast<void>(capture.text());
}

TEST(PowSeam, GenesisKeepsItsRealProofOfWork) {
    const Block genesis = Genesis::buildAlphaBlock();
    EXPECT_EQ(genesis.calculateHashPoWOrV(), ChainIdentity::GENESIS_HASH);

    // Any nonce on the genesis header is verified for real, not by the cheap hash.
    const std::vector<uint8_t> header = genesis.buildPowHeader();
    EXPECT_EQ(PoWOrV::verifyHashLowMemory(header, genesis.bits, 7),
              PoWOrV::detail::lowMemoryHash(header, genesis.bits, 7));
    EXPECT_NE(PoWOrV::verifyHashLowMemory(header, genesis.bits, 7), seamHash(header, 7));

    // One changed header byte and the genesis header is an ordinary block's.
    std::vector<uint8_t> altered = header;
    altered.back() ^= 1;
    EXPECT_EQ(PoWOrV::verifyHashLowMemory(altered, genesis.bits, 7), seamHash(altered, 7));
}

TEST(PowSeam, EmptyHeaderIsRefusedAsByTheRealVerifier) {
    EXPECT_EQ(orvane::test::errorOf([] { (void)PoWOrV::verifyHashLowMemory({}, Block::HARDCORE_BITS, 1); }),
              "PoWOrV verifier received an empty header");
}

}  // namespace
