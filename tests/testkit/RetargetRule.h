// The kit's own copy of the difficulty retarget, so that the chain builder
// can cross height 2016: every 2016 blocks the target is rescaled by the
// time the last 2016 blocks took (between medians of 11 timestamps, from the
// genesis timestamp for the first interval), clamped to a factor of four and
// to the easiest target 0x1e00ffff. Pure functions of the blocks given.
#pragma once

#include <cstdint>
#include <vector>

#include "consensus/Block.h"

namespace orvane::testkit {

// The median timestamp of the blocks at heights max(0, height - 10) .. height
// of `chain` (chain[h] is the block at height h); the upper middle for an
// even count. Throws std::out_of_range when height is not in the chain.
[[nodiscard]] int64_t medianTimePast(const std::vector<Block>& chain, int32_t height);

// The bits of the block after the last one of `chain`, whose height must be
// a positive multiple of 2016; throws std::invalid_argument otherwise.
[[nodiscard]] uint32_t retargetBits(const std::vector<Block>& chain);

// The bits of the block after the last one of a non-empty `chain`: the
// retarget at a multiple of 2016, else the bits of the last block.
[[nodiscard]] uint32_t nextBits(const std::vector<Block>& chain);

}  // namespace orvane::testkit
