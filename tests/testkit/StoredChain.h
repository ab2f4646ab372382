// Puts blocks into a chain store with the records block saving writes beside
// each one: the block under its height, its hash and transaction indexes, the
// tip record and the three tip markers naming it. For tests that need a
// stored chain before a node opens it.
#pragma once

#include <vector>

#include "chain/ChainStore.h"
#include "consensus/Block.h"

namespace orvane::testkit {

// Writes the records of `block` as the new tip, in one batch.
void writeActiveBlock(ChainStore& store, const Block& block);

// Writes every block of `blocks` in order, so the last one is the tip.
void writeActiveChain(ChainStore& store, const std::vector<Block>& blocks);

}  // namespace orvane::testkit
