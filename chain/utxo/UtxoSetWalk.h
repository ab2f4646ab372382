// The walk over a whole UTXO set in map order that the state root and the
// snapshot export make. A set's entries and their id and owner strings lie
// scattered over the heap; the walk asks for the strings of the entries a
// few places ahead, so that they arrive while the current one is hashed or
// written. The caller guards the set.
#pragma once

#include <iterator>

#include "chain/UTXO.h"

namespace UtxoSetWalk {

inline constexpr int kLookahead = 8;

inline void prefetchEntry(const UTXOSet::value_type& entry) noexcept {
    __builtin_prefetch(entry.first.txid.data());
    __builtin_prefetch(entry.first.txid.data() + 63);
    __builtin_prefetch(entry.second.owner.data());
}

// Calls visit(outpoint, output) for every entry of [first, last) in map order.
template <typename Visit>
void forEachEntry(UTXOSet::const_iterator first, UTXOSet::const_iterator last, Visit&& visit) {
    auto ahead = first;
    for (int i = 0; i < kLookahead && ahead != last; ++i, ++ahead) prefetchEntry(*ahead);
    for (auto entry = first; entry != last; ++entry) {
        if (ahead != last) {
            prefetchEntry(*ahead);
            ++ahead;
        }
        visit(entry->first, entry->second);
    }
}

// Calls visit(outpoint, output) for every entry in map order.
template <typename Visit>
void forEachEntry(const UTXOSet& set, Visit&& visit) {
    auto ahead = set.begin();
    for (int i = 0; i < kLookahead && ahead != set.end(); ++i, ++ahead) prefetchEntry(*ahead);
    for (const auto& [outpoint, output] : set) {
        if (ahead != set.end()) {
            prefetchEntry(*ahead);
            ++ahead;
        }
        visit(outpoint, output);
    }
}

}  // namespace UtxoSetWalk
