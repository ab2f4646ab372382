// Node: which pooled orphans lie beyond the tip's reach. A full pool gives
// these up first, so a peer that fills it with cheap blocks on a branch far
// below the tip (or far above it), or with blocks easier than any branch
// near the tip may carry, cannot push out an orphan that may still join the
// chain. The walk is linear in the pool: branches are followed through
// contiguous heights only, and the active blocks above a deep fork are read
// only until they outweigh every pooled branch from that fork; what fork
// choice read already is not read again.
#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/forks/CumulativeWork.h"
#include "chain/forks/ForkReads.h"
#include "chain/Node.h"

namespace {

using CumulativeWork::Work;
using CumulativeWork::WorkByBits;

// A pooled block on its pooled branch: the first pooled block below it (its
// root), the work from the root up to it and the most work of any pooled
// branch through it.
struct BranchPlace {
    const Block* block = nullptr;
    const Block* root = nullptr;
    const Block* parent = nullptr;  // pooled, one height below; null at the root
    Work workToHere = 0;
    Work bestThrough = 0;
};

// Every pooled block's place, keyed by views of the pooled hashes (the pool
// does not change meanwhile), lowest heights first so a parent is placed
// before its children.
std::unordered_map<std::string_view, BranchPlace> placeBranches(const std::multimap<std::string, Block>& pool) {
    std::vector<const Block*> byHeight;
    byHeight.reserve(pool.size());
    for (const auto& [previousHash, block] : pool) byHeight.push_back(&block);
    std::sort(byHeight.begin(), byHeight.end(), [](const Block* a, const Block* b) { return a->index < b->index; });

    WorkByBits work;
    std::unordered_map<std::string_view, BranchPlace> places;
    places.reserve(byHeight.size());
    for (const Block* block : byHeight) {
        BranchPlace place{block, block, nullptr, work.of(*block), 0};
        if (const auto parent = places.find(block->previousHash);
            parent != places.end() && parent->second.block->index == static_cast<int64_t>(block->index) - 1) {
            place.parent = parent->second.block;
            place.root = parent->second.root;
            place.workToHere += parent->second.workToHere;
        }
        place.bestThrough = place.workToHere;
        places.emplace(block->hash, place);
    }
    for (auto it = byHeight.rbegin(); it != byHeight.rend(); ++it) {
        const BranchPlace& place = places.at((*it)->hash);
        if (place.parent == nullptr) continue;
        BranchPlace& parent = places.at(place.parent->hash);
        parent.bestThrough = std::max(parent.bestThrough, place.bestThrough);
    }
    return places;
}

// The easiest bits of the active blocks a branch within reach may fork
// from: the tip's, or those before a retarget inside the reach; nothing when
// the store cannot say.
std::optional<uint32_t> easiestActiveBitsWithinReach(const Node& node) {
    const int64_t tip = node.latestBlock.index;
    if (tip < 0) return std::nullopt;
    uint32_t easiest = node.latestBlock.bits;
    for (int64_t h = tip; h > std::max<int64_t>(0, tip - kOrphanReach); --h) {
        if (h % Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS != 0) continue;
        try {
            const uint32_t before = node.getBlockByIndex(static_cast<int>(h - 1)).bits;
            if (easierBits(before, easiest)) easiest = before;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return easiest;
}

}  // namespace

std::unordered_set<std::string> Node::orphansBeyondReachUnlocked() const {
    const int64_t tip = latestBlock.index;
    const std::unordered_map<std::string_view, BranchPlace> places = placeBranches(orphanBlocks);

    // Deep roots, and for each deep fork the most work a pooled branch from it carries.
    std::unordered_map<std::string_view, bool> deepRootAttached;
    std::map<int64_t, Work> heaviestFromFork;
    for (const auto& [hash, place] : places) {
        if (place.root != place.block) continue;
        const int64_t fork = static_cast<int64_t>(place.block->index) - 1;
        if (fork >= tip - kOrphanReach) continue;
        bool attached = false;
        try {
            attached = ForkReads::attachesToActiveChain(*this, *place.block);
        } catch (const std::exception&) {
            continue;  // the store cannot say where it forks: leave the branch in reach
        }
        deepRootAttached.emplace(hash, attached);
        if (attached) heaviestFromFork[fork] = std::max(heaviestFromFork[fork], place.bestThrough);
    }

    // The active work above each deep fork, read until it matches the heaviest branch from there.
    std::map<int64_t, Work> activeAboveFork;
    for (const auto& [fork, heaviest] : heaviestFromFork) {
        try {
            activeAboveFork.emplace(fork, ForkReads::activeWorkAbove(*this, fork, heaviest));
        } catch (const std::exception&) {
            continue;
        }
    }

    const std::optional<uint32_t> easiestBits = easiestActiveBitsWithinReach(*this);
    std::unordered_set<std::string> beyond;
    for (const auto& [hash, place] : places) {
        const Block& block = *place.block;
        if (static_cast<int64_t>(block.index) > tip + kOrphanReach) {
            beyond.emplace(hash);
            continue;
        }
        const auto root = deepRootAttached.find(place.root->hash);
        if (root == deepRootAttached.end()) {
            // Forks within reach (or the store could not say): only bits easier
            // than such a branch may carry put it beyond.
            if (easiestBits && static_cast<int64_t>(place.root->index) - 1 >= tip - kOrphanReach &&
                bitsEasierThanReachAllows(block.bits, block.index, tip, *easiestBits)) {
                beyond.emplace(hash);
            }
            continue;
        }
        if (!root->second) {
            beyond.emplace(hash);  // starts far below the tip and does not even reach the chain
            continue;
        }
        const auto active = activeAboveFork.find(static_cast<int64_t>(place.root->index) - 1);
        if (active != activeAboveFork.end() && place.bestThrough <= active->second) beyond.emplace(hash);
    }
    return beyond;
}
