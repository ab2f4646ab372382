/*
 * Keeps a bounded memory of refused block hashes and decides whether a verdict may be tied to a
 * hash at all. Each remembered hash has one map entry and one place in the queue of its kind, and
 * both change together under the mutex. A paused hash can become invalid, but an invalid one stays
 * so until it is forgotten. The caller supplies the time.
 */
#include "chain/RefusedBlocks.h"

#include <algorithm>
#include <exception>

namespace {

// A block this far ahead of the clock may become valid later.
constexpr int64_t kMaxFutureSeconds = 7200;

}  // namespace

void RefusedBlocks::remember(const std::string& hash, Kind kind, int64_t now) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(hash);
    if (found != entries_.end()) {
        if (found->second.kind == Kind::Invalid) return;
        if (kind == Kind::GivenUp) {
            // A repeat only moves the end of the pause; the hash keeps its place in the queue.
            found->second.until = now + kReadmitPauseSeconds;
            return;
        }
        // A paused block found invalid: it moves to the invalid kind.
        std::erase(givenUpOrder_, hash);
        entries_.erase(found);
    }
    std::deque<std::string>& order = kind == Kind::Invalid ? invalidOrder_ : givenUpOrder_;
    if (order.size() >= kRememberedRefusals) {
        entries_.erase(order.front());
        order.pop_front();
    }
    order.push_back(hash);
    entries_.emplace(hash, Entry{kind, kind == Kind::GivenUp ? now + kReadmitPauseSeconds : 0});
}

std::optional<RefusedBlocks::Kind> RefusedBlocks::recall(const std::string& hash, int64_t now) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(hash);
    if (found == entries_.end()) return std::nullopt;
    // A pause set at 1000 ends at 1600: at 1599 the answer is GivenUp, at 1600 nothing, though the
    // entry itself stays.
    if (found->second.kind == Kind::GivenUp && now >= found->second.until) return std::nullopt;
    return found->second.kind;
}

void RefusedBlocks::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    invalidOrder_.clear();
    givenUpOrder_.clear();
}

bool verdictSpeaksForHash(const Block& block, int64_t now) {
    try {
        if (block.timestamp > now + kMaxFutureSeconds) return false;
        if (!block.poworvCommitment.empty() || !block.prevPoworvCommitment.empty()) return false;
        if (std::any_of(block.ramCheckpoints.begin(), block.ramCheckpoints.end(),
                        [](const Block::RamCheckpoint& checkpoint) { return checkpoint != Block::RamCheckpoint{}; })) {
            return false;
        }
        for (const Transaction& tx : block.transactions) {
            if (tx.calculateId() != tx.id) return false;
        }
        if (block.calculateMerkleRoot() != block.getMerkleRoot()) return false;
        return block.calculateHashPoWOrV() == block.hash;
    } catch (const std::exception&) {
        // A check that throws counts as a no, so the verdict is not tied to the hash.
        return false;
    }
}
