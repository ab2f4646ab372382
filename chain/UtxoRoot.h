// The state root of a UTXO set: a domain-tagged SHA3-256 Merkle tree whose
// leaves are the set's entries in map order. Every block after the genesis
// commits to the root of the set after it. Pure; takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chain/UTXO.h"

namespace UtxoRoot {

// A leaf or inner-node digest of the tree.
using Digest = std::array<uint8_t, 32>;

// The root as 64 lowercase hex characters. Throws std::runtime_error
// "Cannot commit malformed UTXO entry" for an entry that breaks the leaf
// rules, or the hex decoder's error for a txid that is not hex at all.
[[nodiscard]] std::string calculateUtxoRoot(const UTXOSet& set);

// The root of the set that `base` becomes without the entries under
// `removed` and with `added`, whose entries replace those of `base` under the
// same outpoint: the state after a block's changes, without building it.
// Throws as the root of that set does.
[[nodiscard]] std::string calculateUtxoRoot(const UTXOSet& base, const std::set<UTXOPointer>& removed,
                                            const UTXOSet& added);

// The leaf digest of one entry; throws as the root does for a malformed one.
[[nodiscard]] Digest leafDigest(const UTXOPointer& outpoint, const UTXOInfo& output);

// The leaf digests of every entry of `set`, in map order, into `out`
// (resized to the set's size); throws as the root does.
void leafDigests(const UTXOSet& set, std::vector<Digest>& out);

// The root over the leaf digests of a set, given in leaf order as
// consecutive runs (a pair may span two runs): the inner levels alone. No
// digests at all give the root of the empty set.
[[nodiscard]] std::string rootOfLeafRuns(std::span<const std::span<const Digest>> runs);

// Decodes an outpoint's txid (either case) into its 32 bytes. False when it
// is hex of any other length; throws the hex decoder's error when it is not
// hex at all (odd length or a bad digit), as the root does.
[[nodiscard]] bool decodeTxid(const std::string& txid, std::array<uint8_t, 32>& out);

}  // namespace UtxoRoot
