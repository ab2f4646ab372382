/*
 * Builds chains of blocks that are mined with the seam hash and turns blocks into HEADERS entries.
 * A chain grows from genesis, each block taking its time and bits from the blocks below it before
 * it goes through the nonce search, and altering a chain runs the same search again for the blocks
 * above the change. Finished chains stay in a static map behind a mutex, so callers share them by
 * const reference and pass a copy to be altered.
 */
#include "light_header_chains.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "chain/startup/Genesis.h"
#include "pow/sha3_digest.h"
#include "support/test_data.h"
#include "testkit/PowSeam.h"
#include "testkit/RetargetRule.h"

namespace orvane::test {

orvane::net::HeaderEntry headerEntryOf(const Block& block) {
    orvane::net::HeaderEntry entry;
    entry.powHeader = block.buildPowHeader();
    entry.nonce = block.nonce;
    const std::vector<uint8_t> hash = unhex(block.hash);
    std::copy(hash.begin(), hash.end(), entry.hash.begin());
    return entry;
}

std::string headersPayload(const std::vector<Block>& blocks, size_t from, size_t count) {
    std::vector<orvane::net::HeaderEntry> entries;
    // With 5 blocks, from 3 and count 4 give blocks 3 and 4; a `from` past the end gives a payload
    // of no entries.
    for (size_t i = from; i < blocks.size() && i < from + count; ++i) entries.push_back(headerEntryOf(blocks[i]));
    return orvane::net::encodeHeaders(entries);
}

void mineUnderSeam(Block& block, bool aboveTarget) {
    // The header is built once and the nonce is passed beside it, so every field the header covers
    // must be final before this call.
    const std::vector<uint8_t> header = block.buildPowHeader();
    const std::string target = Block::bitsToTarget(block.bits);
    for (uint64_t nonce = 0;; ++nonce) {
        const std::string hash = PoWOrV::hashToHex(orvane::testkit::seamHash(header, nonce));
        // Both sides are compared as text, which orders them as numbers only while they are hex of
        // equal length and case. A hash equal to the target meets it.
        if ((hash <= target) != aboveTarget) {
            block.nonce = nonce;
            block.hash = hash;
            return;
        }
    }
}

std::vector<Block> alteredChain(std::vector<Block> chain, int height, const std::function<void(Block&)>& alter) {
    // The altered block is not mined again here: `alter` must leave it with the hash that the next
    // block is to link to. A height outside the chain throws.
    alter(chain.at(static_cast<size_t>(height)));
    for (size_t h = static_cast<size_t>(height) + 1; h < chain.size(); ++h) {
        chain[h].previousHash = chain[h - 1].hash;
        mineUnderSeam(chain[h]);
    }
    return chain;
}

const std::vector<Block>& seamHeaderChain(int blocksAfterGenesis) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<std::vector<Block>>> chains;
    std::lock_guard lock(mutex);
    // The lock is held through the build, so a second caller for the same length waits and then
    // gets the finished chain. Entries are never erased, which keeps returned references valid.
    auto& chain = chains[blocksAfterGenesis];
    if (chain) return *chain;
    static constexpr std::array<int64_t, 7> kSpacings{40, 610, 250, 5, 480, 120, 245};
    chain = std::make_unique<std::vector<Block>>();
    chain->reserve(static_cast<size_t>(blocksAfterGenesis) + 1);
    chain->push_back(Genesis::buildAlphaBlock());
    for (int h = 1; h <= blocksAfterGenesis; ++h) {
        const Block& parent = chain->back();
        // Block 1 takes index 1, 610 s after genesis; 40 s first comes at block 7, where 7 % 7 is
        // 0.
        Block block(h, parent.timestamp + kSpacings[static_cast<size_t>(h) % kSpacings.size()],
                    "header " + std::to_string(h), parent.hash);
        block.merkleRoot = block.calculateMerkleRoot();
        block.stateRoot = std::string(64, '5');
        // The bits come from the chain before this block joins it, and must be set before the two
        // sizes derived from them and before mining.
        block.bits = orvane::testkit::nextBits(*chain);
        block.vramMB = OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING);
        block.ramWalkSteps = OrvanePoWOrV::ramWalkSteps(block.bits, Block::HARDCORE_POWORV_SCALING);
        mineUnderSeam(block);
        chain->push_back(std::move(block));
    }
    return *chain;
}

}  // namespace orvane::test
