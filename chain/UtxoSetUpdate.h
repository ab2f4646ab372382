// How a block changes a UTXO set: its transactions, in block order, spend
// their inputs and add their outputs. Shared by block validation, the state
// root after a candidate block, the audits and the rebuild by replay. Pure;
// works on the set it is given, which the caller owns or guards.
#pragma once

#include "chain/UTXO.h"
#include "chain/UtxoOverlay.h"
#include "consensus/Block.h"

namespace UtxoSetUpdate {

// Applies `block` to `set` in place. Block 0 changes nothing (its outputs
// never enter the set). Checks nothing: an input whose outpoint is missing
// is simply not there to erase, and an output overwrites an entry already
// under its outpoint. Never throws except when memory runs out.
void applyBlock(const Block& block, UTXOSet& set);
// The same on a working view of a set.
void applyBlock(const Block& block, UtxoOverlay& view);

}  // namespace UtxoSetUpdate
