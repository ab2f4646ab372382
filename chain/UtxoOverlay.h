// A block's working view of a UTXO set: the set below, never touched, and
// the block's spends and new outputs above it. Every lookup answers what a
// copy of the set with the same changes would hold, so validation judges on
// the view exactly as on a copy, without paying for one; a commit then
// writes the changes into the set. A view made with the set's leaf digests
// takes its root from them and the changes alone. The set (and the digests)
// must outlive the view and stay unchanged while it is used; the caller
// guards them with their lock. One thread at a time.
#pragma once

#include <set>
#include <string>

#include "chain/UTXO.h"

class UtxoLeafDigests;

class UtxoOverlay {
public:
    // A view of `base` without changes; `digests`, when given, are those of `base`.
    explicit UtxoOverlay(const UTXOSet& base, const UtxoLeafDigests* digests = nullptr) noexcept
        : base_(&base), digests_(digests) {}

    // The entry under `outpoint` as the view holds it, or null.
    [[nodiscard]] const UTXOInfo* find(const UTXOPointer& outpoint) const;
    // Spends the entry under `outpoint`; an outpoint the view lacks stays absent.
    void erase(const UTXOPointer& outpoint);
    // Sets the entry under `outpoint`, replacing what the view held there.
    void put(const UTXOPointer& outpoint, const UTXOInfo& output);

    // The state root of the set the view holds: from the digests when the view
    // has them, else from a walk over the set and the changes. Throws
    // "Cannot commit malformed UTXO entry" (or the hex decoder's error) as
    // the root of that set does.
    [[nodiscard]] std::string root() const;

    [[nodiscard]] const UTXOSet& base() const noexcept { return *base_; }
    [[nodiscard]] const UtxoLeafDigests* digests() const noexcept { return digests_; }
    // Outpoints of the base that the changes erased (some may be set again in added()).
    [[nodiscard]] const std::set<UTXOPointer>& removed() const noexcept { return removed_; }
    // Every entry the changes set, with its last value.
    [[nodiscard]] const UTXOSet& added() const noexcept { return added_; }

    // Writes the changes into `set`, which must be the base of the view (or
    // hold the same entries): the spends are erased and the new entries'
    // map nodes moved in, so nothing is allocated and nothing can fail
    // half-way. Leaves the view without changes.
    void applyTo(UTXOSet& set) noexcept;

private:
    const UTXOSet* base_;
    const UtxoLeafDigests* digests_;
    std::set<UTXOPointer> removed_;
    UTXOSet added_;
};
