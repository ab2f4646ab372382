// The two reads of the active chain that judging a pooled branch needs,
// shared by fork choice and the pool's reach so that each is made once:
// whether a branch root's parent is the active block below it, and the work
// of the active blocks above a fork height, summed no further than needed.
// Both remember what they read in Node::orphanJudgements.
// Requires: caller holds chainMutex, orphanMutex.
#pragma once

#include <cstdint>

#include "chain/forks/CumulativeWork.h"
#include "chain/Node.h"

namespace ForkReads {

// Whether `root`'s parent is the active block one height below it; false for
// a root at height 0 or above the block after the tip. Throws what the store
// throws. A read is remembered until the chain moves otherwise than forward.
[[nodiscard]] bool attachesToActiveChain(const Node& node, const Block& root);

// The work of the active blocks above `fork` (up to the tip), summed only
// until it reaches `enough`: at least `enough` exactly when the whole sum is.
// Partial sums are kept while the tip stays. Throws what the store throws.
[[nodiscard]] CumulativeWork::Work activeWorkAbove(const Node& node, int64_t fork, const CumulativeWork::Work& enough);

}  // namespace ForkReads
