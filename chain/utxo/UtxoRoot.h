// The state root of a UTXO set: a domain-tagged SHA3-256 Merkle tree whose
// leaves are the set's entries in map order. Every block after the genesis
// commits to the root of the set after it. Pure; takes no lock of the
// chain state (a root given a TreeLevelPool shares its large levels among
// the pool's threads, which the pool's own locks coordinate).
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chain/UTXO.h"

class TreeLevelPool;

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
// digests at all give the root of the empty set. With a pool, each large
// level is shared among its threads; the root is the same either way.
[[nodiscard]] std::string rootOfLeafRuns(std::span<const std::span<const Digest>> runs,
                                         TreeLevelPool* pool = nullptr);

// The same root as calculateUtxoRoot(set), its inner levels shared among the
// pool's threads. Throws as calculateUtxoRoot does.
[[nodiscard]] std::string calculateUtxoRoot(const UTXOSet& set, TreeLevelPool& pool);

// The inner levels of the tree over `leaves` (runs, as rootOfLeafRuns takes
// them) where the first `from` leaves are those of a tree whose levels are
// `kept` (kept[0] the level above the leaves): a node of level L whose
// leaves all lie before `from` is taken from kept[L - 1] when it holds it;
// every other node is hashed. `tails` receives, for each inner level L up
// to the root, the nodes from the first one hashed, which is
// tailStart(L, from, kept). Returns the root digest (of the empty set for
// no leaves, the leaf itself for one, when `tails` is left empty). `from`
// 0 hashes the whole tree and reads nothing of `kept`.
[[nodiscard]] Digest innerLevels(std::span<const std::span<const Digest>> leaves, size_t from,
                                 std::span<const std::vector<Digest>> kept, std::vector<std::vector<Digest>>& tails,
                                 TreeLevelPool* pool);

// The index of the first node of level L (1 for the level above the leaves)
// that innerLevels hashes for the same `from` and `kept`.
[[nodiscard]] size_t tailStart(size_t level, size_t from, std::span<const std::vector<Digest>> kept) noexcept;

// Decodes an outpoint's txid (either case) into its 32 bytes. False when it
// is hex of any other length; throws the hex decoder's error when it is not
// hex at all (odd length or a bad digit), as the root does.
[[nodiscard]] bool decodeTxid(const std::string& txid, std::array<uint8_t, 32>& out);

}  // namespace UtxoRoot
