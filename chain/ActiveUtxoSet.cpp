/*
 * Keeps a UTXO set and the cached digests of its leaves in step through one state flag. Replacing,
 * swapping, erasing or editing entries only marks the digests stale, and the rebuild waits until
 * digests(), root() or view() needs them. commit() is the path that carries a change into both, so
 * a block accepted through a view avoids a full rebuild.
 */
#include "chain/ActiveUtxoSet.h"

#include <cstdlib>
#include <iostream>

#include "chain/UtxoRoot.h"

ActiveUtxoSet& ActiveUtxoSet::operator=(const UTXOSet& set) {
    entries_ = set;
    state_ = DigestState::Stale;
    return *this;
}

ActiveUtxoSet& ActiveUtxoSet::operator=(UTXOSet&& set) noexcept {
    entries_ = std::move(set);
    state_ = DigestState::Stale;
    return *this;
}

void ActiveUtxoSet::swap(UTXOSet& set) noexcept {
    entries_.swap(set);
    state_ = DigestState::Stale;
}

// Empty digests match an empty set, so this change needs no rebuild and also ends an Unusable
// state.
void ActiveUtxoSet::clear() noexcept {
    entries_.clear();
    digests_.clear();
    state_ = DigestState::Current;
}

ActiveUtxoSet::size_type ActiveUtxoSet::erase(const key_type& outpoint) {
    state_ = DigestState::Stale;
    return entries_.erase(outpoint);
}

ActiveUtxoSet::const_iterator ActiveUtxoSet::erase(const_iterator at) {
    state_ = DigestState::Stale;
    return entries_.erase(at);
}

UTXOSet& ActiveUtxoSet::edit() noexcept {
    state_ = DigestState::Stale;
    return entries_;
}

const UtxoLeafDigests* ActiveUtxoSet::digests() const {
    // A rebuild that runs out of memory leaves them stale.
    if (state_ == DigestState::Stale) {
        // A refused rebuild is remembered as Unusable, so later calls return null at once instead
        // of trying again until the set changes.
        state_ = digests_.rebuild(entries_) ? DigestState::Current : DigestState::Unusable;
    }
    return state_ == DigestState::Current ? &digests_ : nullptr;
}

std::string ActiveUtxoSet::root() const {
    const UtxoLeafDigests* current = digests();
    if (current == nullptr) return UtxoRoot::calculateUtxoRoot(entries_);
    std::string root = current->root();
    if (UtxoLeafDigests::selfCheck() && root != UtxoRoot::calculateUtxoRoot(entries_)) {
        std::cerr << "[UTXO DIGESTS] Self-check failed: the cached root " << root
                  << " is not the root of the set\n";
        std::abort();
    }
    return root;
}

UtxoOverlay ActiveUtxoSet::view() const { return UtxoOverlay(entries_, digests()); }

void ActiveUtxoSet::commit(UtxoOverlay&& changes) noexcept {
    bool followed = false;
    // The digests can follow only if they are current and the view was built on this very object.
    if (state_ == DigestState::Current && changes.digests() == &digests_) {
        try {
            followed = digests_.apply(changes.removed(), changes.added());
        } catch (...) {
            followed = false;  // memory ran out part-way: the digests stand for nothing
        }
    }
    changes.applyTo(entries_);
    // After a failed or skipped update the set is still changed, so the digests are marked for
    // rebuilding from it.
    state_ = followed ? DigestState::Current : DigestState::Stale;
}
