// Plain records that the chain state hands out: copies of its state taken
// under its locks, owned by the caller afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "consensus/Transaction.h"

// The tip summary, copied under chainMutex. For an empty chain every field
// but `height` (-1) is zero or empty.
struct ChainDisplaySnapshot {
    int32_t height = -1;
    int64_t totalMined = 0;
    std::string tipHash;
    int64_t timestamp = 0;
    uint64_t txCount = 0;
    uint32_t bits = 0;
};

// A batch of deferred-relay transactions taken under mempoolMutex; a batch of
// an older generation than the mempool's current one is ignored.
struct DeferredRelayBatch {
    uint64_t generation = 0;
    std::vector<Transaction> transactions;  // at most 4
    std::unordered_set<std::string> txids;
};

// The balance of one address split by state (orvlings): `total` what it
// holds after the mempool, `available` what it may spend now (and how many
// outputs that is), `pending` what the mempool moves away from it, `locked`
// what waits for confirmations.
struct DetailedBalance {
    int64_t total = 0;
    int64_t available = 0;
    int64_t pending = 0;
    int64_t locked = 0;
    uint64_t availableCount = 0;

    [[nodiscard]] bool operator==(const DetailedBalance&) const = default;
};

// What an address could send now, with the fee it would pay.
struct WalletSpendQuote {
    int64_t spendableTotal = 0;
    int64_t maxSendable = 0;
    int64_t fee = 0;
    int64_t inputCount = 0;
    uint64_t spendableCount = 0;
    bool feasible = false;

    [[nodiscard]] bool operator==(const WalletSpendQuote&) const = default;
};
