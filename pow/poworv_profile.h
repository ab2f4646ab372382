// The memory profile the engine derives from compact bits: the consensus
// scaling instance with its values folded in (the block model declares the
// same record as Block::HARDCORE_POWORV_SCALING), and the dataset size in
// words that follows from it. Pure values, no state.
#pragma once

#include <cstdint>

#include "pow/scaling_rules.h"

namespace PoWOrV {

// Must stay identical to the block model's consensus instance.
inline constexpr OrvanePoWOrV::ScalingRules kConsensusScaling{0x1e00ffff, 2048, 1024, 14746, 14746, 97, 11, 14, 100};

// 64-bit words per MiB of dataset.
inline constexpr uint64_t kWordsPerMiB = (1u << 20) / 8;

struct MemoryProfile {
    uint32_t mebibytes;
    uint32_t steps;

    [[nodiscard]] constexpr uint64_t words() const noexcept { return uint64_t{mebibytes} * kWordsPerMiB; }
};

// The dataset size and walk length of the bits (invalid bits give the cap).
[[nodiscard]] constexpr MemoryProfile profileForBits(uint32_t bits) noexcept {
    return {OrvanePoWOrV::ramBufferMiB(bits, kConsensusScaling), OrvanePoWOrV::ramWalkSteps(bits, kConsensusScaling)};
}

}  // namespace PoWOrV
