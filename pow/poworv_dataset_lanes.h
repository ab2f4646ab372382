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
// with form.width words per permutation (a short last group is computed whole
// and cut). Indices past 2^64 wrap, as LE64 of the index does.
void fillDatasetWords(const orvane::KeccakParallelForm& form, const SeedLanes& seed, uint64_t first,
                      std::span<uint64_t> words) noexcept;

}  // namespace PoWOrV::detail
