// The state root of a UTXO set: a domain-tagged SHA3-256 Merkle tree whose
// leaves are the set's entries in map order. Every block after the genesis
// commits to the root of the set after it. Pure; takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chain/UTXO.h"

namespace UtxoRoot {

// The root as 64 lowercase hex characters. Throws std::runtime_error
// "Cannot commit malformed UTXO entry" for an entry that breaks the leaf
// rules, or the hex decoder's error for a txid that is not hex at all.
[[nodiscard]] std::string calculateUtxoRoot(const UTXOSet& set);

// Decodes an outpoint's txid (either case) into its 32 bytes. False when it
// is hex of any other length; throws the hex decoder's error when it is not
// hex at all (odd length or a bad digit), as the root does.
[[nodiscard]] bool decodeTxid(const std::string& txid, std::array<uint8_t, 32>& out);

}  // namespace UtxoRoot
