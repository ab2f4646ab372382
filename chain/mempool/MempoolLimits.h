// The mempool's local limits and the deferred-relay batch limits, defined
// once for admission, the relay queue, the byte accounting and the mempool's
// persistence. Constants only; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "consensus/Block.h"

namespace MempoolLimits {

// Transactions in the mempool: a new one is refused when this many are present.
inline constexpr size_t kMaxTransactions = Block::MAX_MEMPOOL_TXS;
// Bytes of encoded transactions in the mempool (64 MiB).
inline constexpr uint64_t kMaxBytes = 67108864;
// Largest encoded size of one transaction.
inline constexpr uint64_t kMaxTransactionBytes = Block::MAX_TX_SIZE;
// Greatest ancestor depth: a transaction without mempool parents has depth 1.
inline constexpr int kMaxAncestorDepth = 25;
// Deferred-relay family size at which a deferred admission prunes the family
// and is refused when it is still that full.
inline constexpr size_t kMaxDeferredRelayFamily = 5000;
// One deferred-relay batch: at most this many transactions and bytes.
inline constexpr size_t kRelayBatchTransactions = 4;
inline constexpr uint64_t kRelayBatchBytes = 10485760;

static_assert(kMaxTransactions == 5000 && kMaxTransactionBytes == 10485760);

}  // namespace MempoolLimits
