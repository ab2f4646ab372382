// The leaf digests of a UTXO set's state root, kept in leaf order beside the
// set, so that the root after a block costs the block's changed leaves and
// the inner levels instead of a walk that hashes every entry again. They
// carry only sets whose txids are 64 lowercase hex digits (for those the
// order of the decoded bytes is the map order) and whose entries are well
// formed; every other set is left to the full computation. The inner
// levels of the tree are kept with them, so that a root after a change
// hashes only the nodes from the first changed leaf position on. A plain
// value (its caches are filled by const calls): whoever owns the set keeps
// the digests beside it under the set's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chain/UTXO.h"
#include "chain/utxo/UtxoRoot.h"

class TreeLevelPool;

class UtxoLeafDigests {
public:
    // The threads that share the hashing of large levels (null, the
    // default: the calling thread alone). Not owned; it must outlive every
    // root taken from the digests (and from their copies).
    void setPool(TreeLevelPool* pool) noexcept { pool_ = pool; }

    // Builds the digests of `set`. False, leaving them empty, when the set
    // holds an entry they cannot carry. Throws only when memory runs out.
    [[nodiscard]] bool rebuild(const UTXOSet& set);

    // Drops every digest: the digests of the empty set.
    void clear() noexcept;

    // The root of the set the digests stand for.
    [[nodiscard]] std::string root() const;

    // The root of that set without the entries under `removed` and with
    // `added` (as UtxoRoot::calculateUtxoRoot of three arguments). Empty when
    // an added txid is not 64 lowercase hex; throws the root's error for a
    // malformed added entry, the first one in leaf order. The levels it
    // hashed are held until the digests change, so that apply() of the same
    // changes keeps them instead of hashing them again.
    [[nodiscard]] std::optional<std::string> rootWith(const std::set<UTXOPointer>& removed,
                                                      const UTXOSet& added) const;

    // Applies the same changes to the digests. False when an added txid is
    // not 64 lowercase hex or an added entry is malformed: the digests then
    // no longer stand for any set and must be rebuilt.
    [[nodiscard]] bool apply(const std::set<UTXOPointer>& removed, const UTXOSet& added);

    [[nodiscard]] size_t size() const noexcept { return size_; }

    // The same leaves in the same order (however they are stored).
    [[nodiscard]] bool operator==(const UtxoLeafDigests& other) const;

    // The debug self-check: while it is on, every root the active set or a
    // view takes from the digests is compared with a full computation from
    // the set (digests that went wrong in a change show in the next root),
    // and a disagreement aborts the process with a line. Off unless a test
    // program turns it on.
    static void setSelfCheck(bool on) noexcept;
    [[nodiscard]] static bool selfCheck() noexcept;

    // An outpoint in leaf order: the txid's bytes as four big-endian words,
    // then the output index as a signed number.
    struct Key {
        std::array<uint64_t, 4> id{};
        int32_t index = 0;
        [[nodiscard]] auto operator<=>(const Key&) const = default;
    };

private:
    // A run of consecutive leaves. Runs keep a change to a few thousand
    // moved digests, however large the set.
    struct Chunk {
        std::vector<Key> keys;
        std::vector<UtxoRoot::Digest> digests;
    };
    struct Position {
        size_t chunk = 0;
        size_t offset = 0;
        bool found = false;
    };
    // One change of the leaf sequence: the leaf at a position dropped, or a
    // new leaf inserted before it.
    struct Change {
        static constexpr size_t kDrop = SIZE_MAX;
        size_t chunk = 0;
        size_t offset = 0;
        size_t added = kDrop;  // the inserted leaf's place in Plan::keys, or kDrop
        [[nodiscard]] bool operator==(const Change&) const = default;
    };
    // A block's changes in leaf order.
    struct Plan {
        std::vector<Key> keys;                   // the added entries' keys, in leaf order
        std::vector<UtxoRoot::Digest> digests;   // and their leaf digests
        std::vector<Change> changes;             // by position; insertions before the drop at one position
        [[nodiscard]] bool operator==(const Plan&) const = default;
    };
    // The inner levels a rootWith hashed for its changes: the nodes of
    // each level from starts[L - 1] on, as UtxoRoot::innerLevels gives them.
    struct Pending {
        Plan plan;
        std::vector<size_t> starts;
        std::vector<std::vector<UtxoRoot::Digest>> tails;
        std::string root;
    };

    // Empty when an added txid is not 64 lowercase hex; throws the root's
    // error for a malformed added entry.
    [[nodiscard]] std::optional<Plan> plan(const std::set<UTXOPointer>& removed, const UTXOSet& added) const;
    [[nodiscard]] Position locate(const Key& key) const;
    void splitLargeChunks();
    // The leaf position of a change: the leaves before it are the same
    // before and after the plan.
    [[nodiscard]] size_t positionOf(const Change& change) const noexcept;
    // The leaves as runs, as they are, or as they become with a plan's
    // changes (the inserted digests read from the plan).
    [[nodiscard]] std::vector<std::span<const UtxoRoot::Digest>> leafRuns() const;
    [[nodiscard]] std::vector<std::span<const UtxoRoot::Digest>> leafRunsAfter(const Plan& plan) const;
    // Where innerLevels starts hashing each level from leaf position `from`
    // over the levels kept now.
    [[nodiscard]] std::vector<size_t> tailStarts(size_t from, size_t levels) const;
    // Keeps the levels that innerLevels gave for the leaves as they are
    // now, each level's tail put in at its start.
    void keepLevels(const std::vector<size_t>& starts, const std::vector<std::vector<UtxoRoot::Digest>>& tails) const;

    std::vector<Chunk> chunks_;
    size_t size_ = 0;
    mutable std::optional<std::string> root_;  // memo of root()
    // The inner levels, levels_[L - 1] the level L above the leaves, up to
    // the root. A node stands for the leaves as they are when all of its
    // leaves lie before validLeaves_; the ones after it are stale.
    mutable std::vector<std::vector<UtxoRoot::Digest>> levels_;
    mutable size_t validLeaves_ = 0;
    mutable std::optional<Pending> pending_;  // the last rootWith's levels, while the leaves stay
    TreeLevelPool* pool_ = nullptr;
};
