// The state root of a UTXO set: a domain-tagged SHA3-256 Merkle tree whose
// leaves are the set's entries in map order. Every block after the genesis
// commits to the root of the set after it. Pure; takes no lock.
#pragma once

#include <string>

#include "chain/UTXO.h"

namespace UtxoRoot {

// The root as 64 lowercase hex characters. Throws std::runtime_error
// "Cannot commit malformed UTXO entry" for an entry that breaks the leaf
// rules, or the hex decoder's error for a txid that is not hex at all.
[[nodiscard]] std::string calculateUtxoRoot(const UTXOSet& set);

}  // namespace UtxoRoot
