/*
 * Judges a peer's block by its header alone and returns the first reason to refuse it, or nothing.
 * The proof-of-work hash is computed last, so a header that fails an earlier check never costs
 * that work.
 */
#include "net/sync/BlockHeaderGate.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "chain/ChainClock.h"
#include "chain/ChainHelpers.h"
#include "pow/scaling_rules.h"

namespace orvane::net {

namespace {

constexpr uint32_t kBaseBits = 0x1e00ffff;

bool hasBaseProfile(const Block& block) {
    return block.vramMB == OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING) &&
           block.ramWalkSteps == OrvanePoWOrV::ramWalkSteps(block.bits, Block::HARDCORE_POWORV_SCALING);
}

bool hasCleanLegacyFields(const Block& block) {
    return block.poworvCommitment.empty() && block.prevPoworvCommitment.empty() &&
           std::all_of(block.ramCheckpoints.begin(), block.ramCheckpoints.end(),
                       [](const Block::RamCheckpoint& pair) { return pair.first == 0 && pair.second == 0; });
}

}  // namespace

std::optional<std::string> refusalBeforeTransactions(const EncodedBlockHeader& header) {
    const Block& block = header.block;
    // Height 0 is settled by the stated hash alone: none of the checks below run for it, and the
    // hash is not recomputed here.
    if (block.index == 0) {
        if (block.hash == Block::HARDCORE_HASH) return std::nullopt;
        return "a block 0 that is not this chain's genesis block";
    }
    if (block.version != 1 || !hasCleanLegacyFields(block)) return "a header of another block version";
    if (!hasBaseProfile(block)) return "a proof-of-work memory profile its bits do not demand";
    const std::vector<uint8_t> target = ChainHelpers::bitsToTargetBytes(block.bits);
    const bool zero = std::all_of(target.begin(), target.end(), [](uint8_t byte) { return byte == 0; });
    // Vectors compare byte by byte from the front, which matches the order of big-endian numbers
    // only at equal length, so the size is tested first. Turning the target back into bits must
    // give the same bits, which leaves one accepted spelling per target.
    if (target.size() != 32 || zero || target > ChainHelpers::bitsToTargetBytes(kBaseBits) ||
        ChainHelpers::targetToBits(target) != block.bits) {
        return "non-canonical or out-of-range bits";
    }
    if (block.timestamp > chainUnixTime() + Block::HARDCORE_MAX_BLOCK_TIME_GAP) return "a time too far ahead";
    const std::vector<uint8_t> hash = ChainHelpers::hexToBytes(block.hash);
    if (hash.size() != 32 || hash > target) return "a hash above its target";
    try {
        // Until here the hash was only the header's claim; now it must equal the computed one. A
        // throw from the computation also becomes a refusal.
        if (block.calculateHashPoWOrV(header.powHeader()) != block.hash) return "a hash that is not its proof of work";
    } catch (const std::exception& error) {
        return std::string("a header without a proof of work: ") + error.what();
    }
    return std::nullopt;
}

}  // namespace orvane::net
