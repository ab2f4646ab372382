/*
 * Layers a block's spends and outputs over an untouched UTXO set, in one container of erased base
 * outpoints and one of entries set. Lookups, the root and the final write all read an entry that
 * was set as overriding both the erasure and the base. The root comes from the leaf digests when
 * they are there and can answer, else from a full computation; in self-check mode both are made
 * and compared.
 */
#include "chain/UtxoOverlay.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "chain/UtxoLeafDigests.h"
#include "chain/UtxoRoot.h"

namespace {

// A root or the text of the error that took its place.
struct RootOutcome {
    std::string root;
    std::optional<std::string> error;
    [[nodiscard]] bool operator==(const RootOutcome&) const = default;
};

template <typename Compute>
RootOutcome outcomeOf(Compute&& compute) {
    try {
        return {compute(), std::nullopt};
    } catch (const std::exception& e) {
        return {{}, std::string(e.what())};
    }
}

}  // namespace

const UTXOInfo* UtxoOverlay::find(const UTXOPointer& outpoint) const {
    // Asked first, because an outpoint erased and then set again stands in both containers.
    if (const auto made = added_.find(outpoint); made != added_.end()) return &made->second;
    if (removed_.contains(outpoint)) return nullptr;
    const auto old = base_->find(outpoint);
    return old == base_->end() ? nullptr : &old->second;
}

void UtxoOverlay::erase(const UTXOPointer& outpoint) {
    added_.erase(outpoint);
    // Only base outpoints need a mark to hide them; an output made and spent within the view
    // leaves no trace.
    if (base_->contains(outpoint)) removed_.insert(outpoint);
}

void UtxoOverlay::put(const UTXOPointer& outpoint, const UTXOInfo& output) { added_[outpoint] = output; }

std::string UtxoOverlay::root() const {
    const auto full = [this] { return UtxoRoot::calculateUtxoRoot(*base_, removed_, added_); };
    if (digests_ == nullptr) return full();
    if (!UtxoLeafDigests::selfCheck()) {
        if (std::optional<std::string> cached = digests_->rootWith(removed_, added_)) return *std::move(cached);
        return full();
    }

    // Errors are caught as values, so that two computations failing with the same text count as
    // agreeing.
    const RootOutcome expected = outcomeOf(full);
    const RootOutcome cached = outcomeOf([this, &full] {
        std::optional<std::string> root = digests_->rootWith(removed_, added_);
        return root ? *std::move(root) : full();
    });
    if (cached != expected) {
        std::cerr << "[UTXO DIGESTS] Self-check failed: the root after a block's changes is "
                  << (cached.error ? "error " + *cached.error : cached.root) << ", a full computation gives "
                  << (expected.error ? "error " + *expected.error : expected.root) << "\n";
        std::abort();
    }
    if (expected.error) return full();  // throws the same error again
    return expected.root;
}

void UtxoOverlay::applyTo(UTXOSet& set) noexcept {
    for (const UTXOPointer& outpoint : removed_) set.erase(outpoint);
    removed_.clear();
    while (!added_.empty()) {
        auto node = added_.extract(added_.begin());
        auto placed = set.insert(std::move(node));
        // The insert finds the key taken when a base entry was overwritten without being erased;
        // the node then comes back and its value replaces the old one.
        if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    }
}
