// The UTXO set of the active chain together with the leaf digests of its
// state root. Block acceptance validates on a view over it (UtxoOverlay) and
// commits the view's changes into both; any other change, a whole set
// installed by a replay, a reorganisation or a snapshot, or one entry
// erased, leaves the digests to be rebuilt from the set before the next
// root. So every root taken here is the root of the set as it stands. It
// reads like a const std::map; the Node owns it and utxoMutex guards it,
// the digests included (the pool that hashes their levels has its own locks).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "chain/UTXO.h"
#include "chain/utxo/UtxoLeafDigests.h"
#include "chain/utxo/UtxoOverlay.h"

class ActiveUtxoSet {
public:
    using key_type = UTXOSet::key_type;
    using mapped_type = UTXOSet::mapped_type;
    using value_type = UTXOSet::value_type;
    using size_type = UTXOSet::size_type;
    using const_iterator = UTXOSet::const_iterator;
    using iterator = const_iterator;

    ActiveUtxoSet() = default;
    // A set whose roots share the hashing of large tree levels among the
    // threads of `pool`, which must outlive it.
    explicit ActiveUtxoSet(TreeLevelPool* pool) noexcept { digests_.setPool(pool); }
    ActiveUtxoSet(const ActiveUtxoSet&) = delete;
    ActiveUtxoSet& operator=(const ActiveUtxoSet&) = delete;

    // ---- Reading ----------------------------------------------------------
    [[nodiscard]] const UTXOSet& entries() const noexcept { return entries_; }
    // Implicit, so that every reader of a set reads this one as it is.
    operator const UTXOSet&() const noexcept { return entries_; }
    [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] const_iterator find(const key_type& outpoint) const { return entries_.find(outpoint); }
    [[nodiscard]] const mapped_type& at(const key_type& outpoint) const { return entries_.at(outpoint); }
    [[nodiscard]] bool contains(const key_type& outpoint) const { return entries_.contains(outpoint); }
    [[nodiscard]] size_type count(const key_type& outpoint) const { return entries_.count(outpoint); }
    [[nodiscard]] size_type size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] friend bool operator==(const ActiveUtxoSet& active, const UTXOSet& set) {
        return active.entries_ == set;
    }

    // ---- Changes the digests do not follow (rebuilt before the next root) --
    ActiveUtxoSet& operator=(const UTXOSet& set);
    ActiveUtxoSet& operator=(UTXOSet&& set) noexcept;
    void swap(UTXOSet& set) noexcept;
    void clear() noexcept;
    size_type erase(const key_type& outpoint);
    const_iterator erase(const_iterator at);
    // The set itself, for one change made at once through the reference;
    // a root taken while the reference is kept would miss later changes.
    [[nodiscard]] UTXOSet& edit() noexcept;

    // ---- Roots, views and commits ------------------------------------------
    // The state root of the set; throws as UtxoRoot::calculateUtxoRoot does.
    [[nodiscard]] std::string root() const;
    // A view over the set without changes, carrying its digests (rebuilt
    // first when they are stale) whenever they can stand for the set.
    [[nodiscard]] UtxoOverlay view() const;
    // Writes the changes of a view made by view(), with no change to the
    // set since, into the set and its digests. Throws nothing: digests that
    // cannot follow are rebuilt before the next root.
    void commit(UtxoOverlay&& changes) noexcept;

    // The digests when they stand for the set as it is (rebuilt first when
    // stale), or null when the set holds entries they cannot carry.
    [[nodiscard]] const UtxoLeafDigests* digests() const;

private:
    enum class DigestState {
        Current,   // the digests stand for the set
        Stale,     // the set changed behind them: rebuild before use
        Unusable,  // the set holds entries they cannot carry: full computation until it changes
    };

    UTXOSet entries_;
    mutable UtxoLeafDigests digests_;
    mutable DigestState state_ = DigestState::Current;  // the empty set's digests are empty
};
