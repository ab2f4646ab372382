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

// A retarget eases the target at most this many times over.
inline constexpr uint32_t kMaxRetargetEasing = 4;

// Whether compact bits `a` stand for a greater (easier) target than `b`.
[[nodiscard]] bool easierBits(uint32_t a, uint32_t b);

// Whether a block at `height` carrying `bits` is easier than any branch that
// forks within reach of the tip at `tip` may ask of it, the easiest active
// block such a branch may fork from carrying `easiestActiveBits`: between
// retargets a block carries its parent's bits, and a retarget eases the
// target at most kMaxRetargetEasing times, never past the base bits. Such a
// block cannot matter however much work it claims.
[[nodiscard]] bool bitsEasierThanReachAllows(uint32_t bits, int64_t height, int64_t tip, uint32_t easiestActiveBits);

// A sender's host (an IPv4 address, an IPv6 /64) or network group (an IPv4
// /16, an IPv6 /32) holding more than this share of either bound (1/4 of
// the blocks or of the bytes) is over its fair share while the pool is full.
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

// When a full pool gives up blocks that cannot matter, or blocks a sender
// holds over its fair share, it gives up enough of them to be this fraction
// of each bound below it (1/64: 1,024 blocks, 2 MiB), so that a pool kept
// full by such blocks is not scanned for every admission.
inline constexpr size_t kOrphanEvictionSlackDivisor = 64;

// The hashes to evict, in order, so that at most `maxBlocks` blocks and
// `maxBytes` bytes stay: those that cannot matter (oldest first), then the
// oldest of a known sender whose host or network group is over its fair
// share (shares counted anew after each eviction), both until the pool is a
// slack below its bounds or none is left, then the oldest until the pool
// fits. Empty when the candidates fit already.
[[nodiscard]] std::vector<std::string> chooseOrphanEvictions(std::vector<OrphanCandidate> candidates, size_t maxBlocks,
                                                             size_t maxBytes);
