// The two mempool-admission operations that the mempool's persistence and
// recovery code calls, reached through templates so that this code builds
// before the admission code is part of the tree. Once Node declares them
// they are called directly; until then a readmitted transaction is refused
// (lost, as a refused one is) and the byte count is the plain sum of the
// encodings under the same limit. The caller holds mempoolMutex for the count.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "chain/MempoolRecord.h"
#include "consensus/Transaction.h"

namespace MempoolAdmissionSeam {

template <typename N>
[[nodiscard]] bool readmit(N& node, const Transaction& tx) {
    if constexpr (requires { node.addPendingTransaction(tx, false); }) {
        return node.addPendingTransaction(tx, false);
    } else {
        return false;
    }
}

template <typename N>
[[nodiscard]] uint64_t pendingBytes(const N& node) {
    if constexpr (requires { node.calculatePendingTransactionBytesUnsafe(); }) {
        return node.calculatePendingTransactionBytesUnsafe();
    } else {
        uint64_t total = 0;
        for (const Transaction& tx : node.pendingTransactions) {
            const uint64_t size = node.calculateTransactionSize(tx);
            if (size == 0 || size > MempoolRecord::kByteBudget - total) {
                throw std::runtime_error("Mempool byte accounting exceeds local limit");
            }
            total += size;
        }
        return total;
    }
}

}  // namespace MempoolAdmissionSeam
