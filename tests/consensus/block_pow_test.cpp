/*
 * Pins down the proof-of-work rules of a block: the header bytes, the expansion of compact bits
 * into a target, the comparison of a hash with that target, and the memory profile the bits
 * demand. One fixed block serves as the starting point, and tests change single fields of it.
 * Hashing first builds the header, then checks the profile, and only then computes the hash from
 * header, bits and nonce. Error texts and stderr output are compared exactly, so rewording a
 * message breaks these tests.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "pow/poworv.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

using orvane::test::unhex;

// The index and the three hashes use runs of distinct bytes, so a reversed or swapped field shows
// up in the header. Version, bits, vramMB and ramWalkSteps keep their defaults, which the expected
// header below therefore also fixes.
Block fixedBlock() {
    Block block(0x01020304, 1789328322, "abc", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    block.merkleRoot = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
    block.stateRoot = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
    block.nonce = 77;
    return block;
}

// The header of fixedBlock: the three hashes byte-reversed, the data digest
// (SHA3-256 of "abc") in digest order, integers little-endian.
const std::string kFixedHeader =
    "4f5256504f573100"  // "ORVPOW1" and NUL
    "01000000"          // version
    "04030201"          // index
    "201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201"
    "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0afaeadacabaaa9a8a7a6a5a4a3a2a1a0"
    "dfdedddcdbdad9d8d7d6d5d4d3d2d1d0cfcecdcccbcac9c8c7c6c5c4c3c2c1c0"
    "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"
    "c2fba66a00000000"  // timestamp
    "ffff001e"          // bits
    "00080000"          // vramMB 2048
    "00040000";         // ramWalkSteps 1024

using orvane::test::errorOf;

TEST(BlockPow, HeaderOfAFixedBlock) {
    const std::vector<uint8_t> header = fixedBlock().buildPowHeader();
    // 8 bytes of magic, 4 of version, 4 of index, four 32-byte digests, 8 of timestamp and three
    // 4-byte integers make 164.
    EXPECT_EQ(header.size(), 164u);
    EXPECT_EQ(header, unhex(kFixedHeader));

    Block unmined = fixedBlock();
    unmined.hash.clear();
    unmined.nonce = 5;
    EXPECT_EQ(unmined.buildPowHeader(), header) << "neither the hash nor the nonce is part of the header";
}

// Each case breaks one header field, and the loop then breaks the profile as well. Both the header
// builder and the hash function must report the header error.
TEST(BlockPow, HeaderRefusalsComeBeforeTheProfileCheck) {
    const struct {
        const char* name;
        std::function<void(Block&)> mutate;
        std::string expected;
    } cases[] = {
        {"version 2", [](Block& b) { b.version = 2; }, "Unsupported PoWOrV block version"},
        {"negative index", [](Block& b) { b.index = -1; }, "Negative block index in PoWOrV header"},
        {"timestamp 0", [](Block& b) { b.timestamp = 0; }, "Invalid timestamp in PoWOrV header"},
        {"upper-case Merkle root", [](Block& b) { b.merkleRoot[10] = 'A'; },
         "PoWOrV header hashes must be canonical lowercase 32-byte hex"},
        {"empty state root", [](Block& b) { b.stateRoot.clear(); },
         "PoWOrV header hashes must be canonical lowercase 32-byte hex"},
        {"short previous hash", [](Block& b) { b.previousHash.pop_back(); },
         "PoWOrV header hashes must be canonical lowercase 32-byte hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block = fixedBlock();
        c.mutate(block);
        block.ramWalkSteps = 1025;  // a wrong profile too: the header error must win
        EXPECT_EQ(errorOf([&] { (void)block.buildPowHeader(); }), c.expected);
        const orvane::test::StderrCapture capture;
        EXPECT_EQ(errorOf([&] { (void)block.calculateHashPoWOrV(); }), c.expected);
        // A profile mismatch would write its own report to stderr, so silence shows that this
        // check was never reached.
        EXPECT_EQ(capture.text(), "");
    }
}

// The top byte is the length of the number in bytes and the lower three are its leading digits.
// For 0x1d00ffff the length is 29, so 00ffff starts after 3 zero bytes and the text begins with
// eight zeros and ffff. A length below 3 drops the low digits: 0x02123456 keeps only 1234. Lengths
// 0, 33 and 255 give a zero target here, and 0x04800000 shows that a set high bit is plain
// magnitude, not a sign.
TEST(BlockPow, CompactBitsToTarget) {
    const struct {
        uint32_t bits;
        std::string target;
    } cases[] = {
        {0x00123456, std::string(64, '0')},
        {0x01123456, std::string(62, '0') + "12"},
        {0x02123456, std::string(60, '0') + "1234"},
        {0x03123456, std::string(58, '0') + "123456"},
        {0x04800000, std::string(56, '0') + "80000000"},
        {0x1d00ffff, "00000000ffff" + std::string(52, '0')},
        {0x1e00ffff, "000000ffff" + std::string(54, '0')},
        {0x20ffffff, "ffffff" + std::string(58, '0')},
        {0x21000001, std::string(64, '0')},
        {0xff7fffff, std::string(64, '0')},
    };
    for (const auto& c : cases) EXPECT_EQ(Block::bitsToTarget(c.bits), c.target) << std::hex << c.bits;
}

// The limit is inclusive: a hash equal to the target counts as below it. Success and refusal each
// write to stderr, while a well-formed hash that is too high fails silently. Malformed text
// returns false instead of throwing, even for 63 zeros, which would be a tiny number.
TEST(BlockPow, HashAgainstTarget) {
    const std::string target = "000000ffff" + std::string(54, '0');
    const std::string success = "[MINING SUCCESS] Hash below target!\n  Hash:   %\n  Target: " + target + "\n";
    // Puts the hash in place of the % marker; the copy keeps the template intact for the next
    // case.
    const auto successFor = [&](const std::string& hash) {
        std::string text = success;
        return text.replace(text.find('%'), 1, hash);
    };
    const std::string refusal = "[POW] Refusing a non-canonical hash or target.\n";
    const struct {
        const char* name;
        std::string hash;
        std::string target;
        bool below;
        std::string stderrText;
    } cases[] = {
        {"equal", target, target, true, successFor(target)},
        {"one less", "000000fffe" + std::string(54, 'f'), target, true, successFor("000000fffe" + std::string(54, 'f'))},
        {"one more", "000000ffff" + std::string(53, '0') + "1", target, false, ""},
        {"63 characters", std::string(63, '0'), target, false, refusal},
        {"upper-case target", std::string(64, '0'), "000000FFFF" + std::string(54, '0'), false, refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const orvane::test::StderrCapture capture;
        EXPECT_EQ(Block::isHashBelowTarget(c.hash, c.target), c.below);
        EXPECT_EQ(capture.text(), c.stderrText);
    }
}

// The bits alone decide the required memory and step count, so a block can't pick a cheaper
// profile. 0x1e00ffff requires 2048 MB and 1024 steps; the harder 0x1d00ffff requires 3466 MB and
// 2556, so the base profile is refused there.
TEST(BlockPow, ProfileMustMatchTheBits) {
    const struct {
        const char* name;
        uint32_t bits;
        uint32_t vramMB;
        uint32_t steps;
        std::string report;
    } cases[] = {
        {"one step too many", 0x1e00ffff, 2048, 1025, "block has 2048 MB/1025 steps, expected 2048 MB/1024 steps."},
        {"base profile at a harder target", 0x1d00ffff, 2048, 1024,
         "block has 2048 MB/1024 steps, expected 3466 MB/2556 steps."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block = fixedBlock();
        block.bits = c.bits;
        block.vramMB = c.vramMB;
        block.ramWalkSteps = c.steps;
        const orvane::test::StderrCapture capture;
        // The exception text is the same for both cases; the actual and expected numbers appear
        // only on stderr.
        EXPECT_EQ(errorOf([&] { (void)block.calculateHashPoWOrV(); }),
                  "Block rejected: PoWOrV parameters violate network consensus (possible attack)");
        EXPECT_EQ(capture.text(),
                  "[VALIDATION ERROR] PoWOrV profile mismatch: " + c.report + "\n");
    }
}

// The bits passed here must equal those in the header text, stored there as ffff001e, and 77 is
// the nonce of the fixed block. The nonce goes in separately because the header doesn't contain
// it.
TEST(BlockPow, BlockHashIsTheLowMemoryHashOfItsHeaderAndNonce) {
    const Block block = fixedBlock();
    EXPECT_EQ(block.calculateHashPoWOrV(),
              PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(unhex(kFixedHeader), 0x1e00ffff, 77)));
}

}  // namespace
