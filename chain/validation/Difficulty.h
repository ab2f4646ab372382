// The arithmetic of difficulty that the chain state and the light client's
// header check must agree on to the bit: compact bits and targets as
// integers, the work of one block, and the retarget of a measured timespan.
// Both call these functions, so the two cannot drift apart. Pure; no lock,
// no store, no log line.
#pragma once

#include <cstdint>

#include <boost/multiprecision/cpp_int.hpp>

#include "consensus/Block.h"
#include "consensus/ChainIdentity.h"

namespace Difficulty {

using Integer = boost::multiprecision::cpp_int;

inline constexpr int32_t kRetargetInterval = Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS;
inline constexpr int64_t kTargetTimespan =
    static_cast<int64_t>(kRetargetInterval) * Block::TARGET_BLOCK_TIME_SECONDS;  // 604800
inline constexpr int64_t kMinTimespan = kTargetTimespan / 4;                     // 151200
inline constexpr int64_t kMaxTimespan = kTargetTimespan * 4;                     // 2419200
// The first interval has no median time past before it: it starts here.
inline constexpr int64_t kFirstIntervalStart = ChainIdentity::GENESIS_TIMESTAMP;

static_assert(kTargetTimespan == 604800 && kMinTimespan == 151200 && kMaxTimespan == 2419200);

// The target of compact bits: the 64 hex characters of Block::bitsToTarget
// read as a big-endian number (0 for bits whose exponent passes 32 bytes).
[[nodiscard]] Integer targetFromBits(uint32_t bits);

// The canonical compact bits of a target (0 for 0). Throws
// std::invalid_argument for a negative target or one wider than 256 bits.
[[nodiscard]] uint32_t bitsFromTarget(const Integer& target);

// The work of a block with these bits: floor(2^256 / (target + 1)), and 0
// for a zero target.
[[nodiscard]] Integer workOfBits(uint32_t bits);

// A measured interval held to a quarter and four times the target timespan.
[[nodiscard]] int64_t clampTimespan(int64_t measured) noexcept;

struct RetargetResult {
    int64_t clampedTimespan = 0;
    Integer target;                 // the new target, after the cap
    bool cappedAtPowLimit = false;  // the scaled target passed that of Block::HARDCORE_BITS
    uint32_t bits = 0;              // the compact form of `target`
};

// The bits after an interval that took `measured` seconds, starting from
// `oldBits`: the old target times the clamped timespan over 604800
// (truncated), capped at the target of 0x1e00ffff.
[[nodiscard]] RetargetResult retarget(uint32_t oldBits, int64_t measured);

}  // namespace Difficulty
