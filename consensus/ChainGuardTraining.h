// The ChainGuard training arithmetic: the fixed hidden layer, one training
// step on a block's features and the batch update of the readout weights.
// Integer only, every division truncating toward zero, so two nodes that
// replay the same chain end with bit-identical states. Pure functions of the
// State they are given; the caller provides any locking.
#pragma once

#include <array>
#include <cstdint>

#include "consensus/ChainGuardState.h"

namespace ChainGuardV1 {

using Features = std::array<int, INPUTS>;
using HiddenWeightTable = std::array<std::array<int32_t, INPUTS>, HIDDEN>;

// The 16 x 8 fixed hidden weights, each in -512..511, drawn from the generator seed.
[[nodiscard]] const HiddenWeightTable& hiddenWeights() noexcept;

// True when every feature lies in 0..SCALE.
[[nodiscard]] bool featuresInRange(const Features& features) noexcept;

// One sample: predicts this block's features from the previous block's,
// accumulates error and gradient, and at the BATCH-th sample applies the
// update at `height`. Expects features in range (featuresInRange).
void trainStep(State& state, const Features& features, uint32_t height) noexcept;

// Closes a batch at `height`: every weight moves by -gradient / UPDATE_DIVISOR
// (truncated toward zero) and is clamped to +-WEIGHT_LIMIT; gradients and the
// error sum restart, the loss of the batch is kept and the epoch counted.
void applyBatchUpdate(State& state, uint32_t height) noexcept;

}  // namespace ChainGuardV1
