// Node: the orphan pool. Blocks that do not extend the tip wait here until
// their parent arrives or their branch wins on work. Everything in it came
// from peers, so admission runs every check a block allows on its own and
// the pool stays bounded in blocks and in bytes. orphanMutex guards it.
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "chain/ChainClock.h"
#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "pow/scaling_rules.h"

namespace {

constexpr int64_t kMaxFutureSeconds = 7200;
const char* const kNonCanonical = "[ORPHAN] Refusing block with non-canonical committed fields.";

std::string first8(const std::string& text) { return text.substr(0, 8); }

// Header fields as the block commits them; may throw from the Merkle root.
bool hasCanonicalCommittedFields(const Block& block) {
    using ChainHelpers::isCanonicalLowerHex;
    if (!isCanonicalLowerHex(block.hash, 64) || !isCanonicalLowerHex(block.previousHash, 64) ||
        !isCanonicalLowerHex(block.getMerkleRoot(), 64) || !isCanonicalLowerHex(block.stateRoot, 64)) {
        return false;
    }
    if (block.version != 1) return false;
    const uint32_t bits = block.getBits();
    if (block.vramMB != OrvanePoWOrV::ramBufferMiB(bits, Block::HARDCORE_POWORV_SCALING) ||
        block.ramWalkSteps != OrvanePoWOrV::ramWalkSteps(bits, Block::HARDCORE_POWORV_SCALING)) {
        return false;
    }
    if (block.timestamp <= 0 || block.timestamp > chainUnixTime() + kMaxFutureSeconds) return false;
    return block.getMerkleRoot() == block.calculateMerkleRoot();
}

// Canonical bits no easier than the base target, a hash within them, and the
// hash being the block's own proof of work.
bool hasValidProofOfWork(const Block& block) {
    const std::vector<uint8_t> target = ChainHelpers::bitsToTargetBytes(block.getBits());
    const std::vector<uint8_t> limit = ChainHelpers::bitsToTargetBytes(0x1e00ffff);
    const std::vector<uint8_t> hashBytes = ChainHelpers::hexToBytes(block.hash);
    if (target.size() != 32 || hashBytes.size() != 32) return false;
    if (target == std::vector<uint8_t>(32, 0) || target > limit) return false;
    if (ChainHelpers::targetToBits(target) != block.getBits()) return false;
    if (hashBytes > target) return false;
    return block.calculateHashPoWOrV() == block.hash;
}

// The encoded block, or empty with the refusal written.
std::string encodeForPool(const Block& block) {
    std::string raw;
    try {
        raw = block.toRawData();
    } catch (const std::exception& e) {
        std::cerr << "[ORPHAN] Refusing unserializable block: " << e.what() << "\n";
        return {};
    }
    if (raw.empty() || raw.size() > Node::MAX_ORPHAN_BLOCK_BYTES) {
        std::cerr << "[ORPHAN] Refusing block with invalid serialized size.\n";
        return {};
    }
    return raw;
}

}  // namespace

bool Node::hasOrphanBlock(const std::string& hash) const {
    const std::lock_guard<std::mutex> lock(orphanMutex);
    return orphanIndex.contains(hash);
}

bool Node::removeOrphanUnlocked(const std::string& hash) {
    const auto found = orphanIndex.find(hash);
    if (found == orphanIndex.end()) return false;
    const std::string parent = found->second->second.previousHash;
    if (const auto size = orphanSizes.find(hash); size != orphanSizes.end()) {
        orphanBytes -= std::min(orphanBytes, size->second);
        orphanSizes.erase(size);
    }
    orphanBlocks.erase(found->second);
    orphanIndex.erase(found);
    orphanOrigins.erase(hash);
    orphanJudgements.unjudged.erase(hash);
    orphanJudgements.settled.erase(hash);
    orphanJudgements.rootAttached.erase(hash);
    // A pooled parent left without children is a branch tip again, with less work than before.
    if (orphanIndex.contains(parent) && !orphanBlocks.contains(parent)) orphanJudgements.unjudged.insert(parent);
    return true;
}

void Node::giveUpOrphanUnlocked(const std::string& hash) {
    refusedBlocks.remember(hash, RefusedBlocks::Kind::GivenUp, chainUnixTime());
    if (removeOrphanUnlocked(hash)) orphanStats.recordDiscarded();
}

void Node::rememberInvalidBlock(const Block& block, uint64_t storeFailuresBefore) {
    if (storeReadFailures.load() != storeFailuresBefore) return;  // the store may have caused the verdict
    if (!verdictSpeaksForHash(block, chainUnixTime())) return;    // another block may carry this hash
    refusedBlocks.remember(block.hash, RefusedBlocks::Kind::Invalid, chainUnixTime());
}

bool Node::refuseRememberedBlock(const Block& block, const std::string& source, bool forPool) {
    const std::optional<RefusedBlocks::Kind> known = refusedBlocks.recall(block.hash, chainUnixTime());
    if (!known || (*known == RefusedBlocks::Kind::GivenUp && !forPool)) return false;
    const std::string what = "block #" + std::to_string(block.index) + " (hash: " + first8(block.hash) + "...)";
    if (*known == RefusedBlocks::Kind::GivenUp) {
        std::cerr << "[ORPHAN] Refusing " + what + ": the orphan pool gave it up a short while ago.\n";
        return true;
    }
    std::cerr << "[REJECT Node] Refusing " + what + ": it was found invalid before.\n";
    if (!source.empty()) addStrike(source, "sent a block found invalid before");
    return true;
}

uint64_t Node::removeOrphanWithDescendantsUnlocked(const std::string& hash) {
    std::vector<std::string> doomed{hash};
    for (size_t next = 0; next < doomed.size(); ++next) {
        // A pooled block's children are the entries keyed by its hash.
        const auto [begin, end] = orphanBlocks.equal_range(doomed[next]);
        for (auto it = begin; it != end; ++it) doomed.push_back(it->second.hash);
    }
    uint64_t removed = 0;
    for (const std::string& gone : doomed) removed += removeOrphanUnlocked(gone) ? 1 : 0;
    return removed;
}

void Node::evictOrphansOverBoundsUnlocked() {
    const std::unordered_set<std::string> beyondReach = orphansBeyondReachUnlocked();
    std::vector<OrphanCandidate> candidates;
    candidates.reserve(orphanIndex.size());
    for (const auto& [hash, entry] : orphanIndex) {
        OrphanCandidate candidate{hash, 0, {}, beyondReach.contains(hash)};
        if (const auto size = orphanSizes.find(hash); size != orphanSizes.end()) candidate.bytes = size->second;
        if (const auto origin = orphanOrigins.find(hash); origin != orphanOrigins.end()) {
            candidate.origin = origin->second;
        }
        candidates.push_back(std::move(candidate));
    }
    for (const std::string& hash : chooseOrphanEvictions(std::move(candidates), MAX_ORPHAN_BLOCKS, MAX_ORPHAN_BYTES)) {
        std::cerr << "[ORPHAN] [X] Removing farthest orphan block #" +
                         std::to_string(orphanIndex.at(hash)->second.index) +
                         " to keep the untrusted fork pool bounded\n";
        giveUpOrphanUnlocked(hash);
    }
}

size_t Node::judgeBlockOnItsOwn(const Block& block, const std::string& source) {
    if (block.index < 1) {
        std::cerr << kNonCanonical << "\n";
        return 0;
    }
    try {
        if (!hasCanonicalCommittedFields(block)) {
            std::cerr << kNonCanonical << "\n";
            return 0;
        }
        if (!hasValidProofOfWork(block)) {
            std::cerr << "[ORPHAN] Refusing block without a valid PoWOrV proof.\n";
            if (!source.empty()) addStrike(source, "sent a block without a valid proof of work");
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "[ORPHAN] Refusing invalid block header: " << e.what() << "\n";
        return 0;
    }
    return encodeForPool(block).size();
}

void Node::addOrphanBlock(const Block& block, const std::string& source, size_t judgedBytes) {
    {
        const std::lock_guard<std::mutex> lock(orphanMutex);
        if (orphanIndex.contains(block.hash)) return;
    }
    if (refuseRememberedBlock(block, source, true)) return;
    // The expensive checks run without the pool's lock (and, from block
    // acceptance, before any chain-state lock); admission repeats the duplicate test.
    const size_t bytes = judgedBytes != 0 ? judgedBytes : judgeBlockOnItsOwn(block, source);
    if (bytes == 0) return;

    // Eviction reads the tip and the store: chainMutex comes first, as in fork resolution.
    const std::lock_guard<std::recursive_mutex> chainLock(chainMutex);
    const std::lock_guard<std::mutex> lock(orphanMutex);
    const std::string index = std::to_string(block.index);
    if (orphanIndex.contains(block.hash)) {
        std::cerr << "[ORPHAN] [!] Block #" + index + " already exists in the orphan pool. Skipping.\n";
        return;
    }
    const auto [siblingsBegin, siblingsEnd] = orphanBlocks.equal_range(block.previousHash);
    const bool hadSiblings = siblingsBegin != siblingsEnd;
    for (auto it = siblingsBegin; it != siblingsEnd; ++it) {
        if (it->second.hash == block.hash) {
            std::cerr << "[ORPHAN] [!] Block #" + index + " (hash: " + first8(block.hash) +
                             "...) already in orphan pool. Skipping.\n";
            return;
        }
    }

    // A multimap inserts after the equal keys already there, keeping arrival order.
    const auto entry = orphanBlocks.emplace(block.previousHash, block);
    orphanIndex.emplace(block.hash, entry);
    orphanSizes.emplace(block.hash, bytes);
    orphanBytes += bytes;
    orphanOrigins.insert_or_assign(block.hash, OrphanOrigin{++orphanArrivals, source});
    orphanStats.recordOrphan();
    // The branches through it changed: the block itself, or those it joins below.
    orphanJudgements.unjudged.erase(block.previousHash);
    reopenBranchesFromUnlocked(block.hash);

    std::cerr << "[ORPHAN] [->] Added orphan block #" + index + " (hash: " + first8(block.hash) +
                     "...) to orphan pool.\n"
              << "[ORPHAN] [?] Waiting for parent block with hash: " + first8(block.previousHash) + "...\n"
              << "[ORPHAN] [DATA] Orphan pool size: " + std::to_string(orphanBlocks.size()) + " blocks\n";
    if (hadSiblings) {
        const size_t siblings = orphanBlocks.count(block.previousHash);
        std::cerr << "[ORPHAN] [!] CONCURRENT MINING DETECTED! " + std::to_string(siblings + 1) +
                         " competing blocks building on parent " + first8(block.previousHash) + "...\n";
        orphanStats.recordConcurrent();
    }

    if (orphanBlocks.size() > MAX_ORPHAN_BLOCKS || orphanBytes > MAX_ORPHAN_BYTES) evictOrphansOverBoundsUnlocked();
}

std::vector<Block> Node::buildChainFromOrphan(const Block& orphan) const {
    // Followed by reference; only the branch returned is copied. A parent
    // counts only one height below its child, so the walk cannot loop.
    std::vector<const Block*> path{&orphan};
    while (true) {
        const Block& low = *path.back();
        const auto parent = orphanIndex.find(low.previousHash);
        if (parent == orphanIndex.end() ||
            static_cast<int64_t>(parent->second->second.index) != static_cast<int64_t>(low.index) - 1) {
            break;
        }
        path.push_back(&parent->second->second);
    }
    const Block& root = *path.back();
    const int64_t fork = static_cast<int64_t>(root.index) - 1;
    if (fork < 0 || fork > latestBlock.index) return {};
    try {
        if (getBlockByIndex(static_cast<int>(fork)).hash != root.previousHash) return {};
    } catch (const std::exception&) {
        return {};
    }
    std::vector<Block> branch;
    branch.reserve(path.size());
    for (auto it = path.rbegin(); it != path.rend(); ++it) branch.push_back(**it);
    return branch;
}
