// Dataset words computed several at a time: the words are independent, so
// consecutive indices share one call of a parallel Keccak form, one index a
// lane. Gives exactly datasetWord's words; the CPU generation's hot loop.
// Pure and reentrant.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/keccak_parallel.h"
#include "pow/poworv_walk.h"

namespace PoWOrV::detail {

// Writes W(first + k) for the seed to words[k], for every k below words.size(),
// form.width words per permutation; nothing outside `words` is written.
void fillDatasetWords(const orvane::KeccakParallelForm& form, const SeedLanes& seed, uint64_t first,
                      std::span<uint64_t> words) noexcept;

}  // namespace PoWOrV::detail
