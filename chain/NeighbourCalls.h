// Calls into the mempool and recovery code of the chain state that fork
// resolution makes. Each call compiles to nothing while the build lacks the
// operation, so fork resolution can be built and tested on its own; once the
// operation exists it is always called. Header-only; no state.
#pragma once

#include <concepts>

#include "consensus/Block.h"
#include "consensus/Transaction.h"

namespace NeighbourCalls {

// Node::cleanMempoolForBlock(block) when the build has it.
template <typename N>
void cleanMempoolForBlock(N& node, const Block& block) {
    if constexpr (requires { node.cleanMempoolForBlock(block); }) node.cleanMempoolForBlock(block);
}

// Node::addPendingTransaction(tx, false); false while the build lacks it.
template <typename N>
bool addPendingTransactionDeferred(N& node, const Transaction& tx) {
    if constexpr (requires { { node.addPendingTransaction(tx, false) } -> std::convertible_to<bool>; }) {
        return node.addPendingTransaction(tx, false);
    } else {
        return false;
    }
}

// Node::savePendingTransactions() when the build has it.
template <typename N>
void savePendingTransactions(N& node) {
    if constexpr (requires { node.savePendingTransactions(); }) node.savePendingTransactions();
}

// Whether the build carries mempool admission (tests of the return use it).
template <typename N>
constexpr bool hasMempoolAdmission() {
    return requires(N& node, const Transaction& tx) { node.addPendingTransaction(tx, false); };
}

}  // namespace NeighbourCalls
