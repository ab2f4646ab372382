// Which pooled orphans give way when the pool is over its bounds. Peers
// choose what they send, so the order protects what can still join the
// chain: blocks that cannot matter go first, then blocks of a sender that
// holds more than its fair share of the pool, then the oldest. Pure; the
// chain state judges each block's reach and calls this under orphanMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Blocks more than this far above the tip, and branches that fork more than
// this far below it, are beyond the pool's reach: only they may be judged
// unable to matter.
inline constexpr int32_t kOrphanReach = 6;

// A sender holding more than this share of either bound (1/4 of the blocks
// or of the bytes) is over its fair share while the pool is full.
inline constexpr size_t kOrphanShareDivisor = 4;

// When and from whom a pooled block came.
struct OrphanOrigin {
    uint64_t arrival = 0;  // admission order; lower is older
    std::string source;    // the sender's IP; empty for the node itself or an unknown sender
};

// One pooled block as eviction sees it.
struct OrphanCandidate {
    std::string hash;
    size_t bytes = 0;
    OrphanOrigin origin;
    bool cannotMatter = false;  // beyond reach, or on a branch that cannot outweigh the active one
};

// The hashes to evict, in order, so that at most `maxBlocks` blocks and
// `maxBytes` bytes stay: those that cannot matter (oldest first), then the
// oldest of a known sender over its fair share (shares counted anew after
// each eviction), then the oldest. Empty when the candidates fit already.
[[nodiscard]] std::vector<std::string> chooseOrphanEvictions(std::vector<OrphanCandidate> candidates, size_t maxBlocks,
                                                             size_t maxBytes);
