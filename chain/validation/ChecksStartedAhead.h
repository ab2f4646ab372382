// Checks of a block's transactions started before the block reaches the
// chain state: a batch import starts them for the blocks after the one it
// is importing, so that the check pool's workers make them while the
// validating thread does the ordered part of each block. A scope of this
// type hands one block's checks to the walk over that block's transactions
// on the thread that builds it (the thread that then calls the chain state
// with the block), for as long as it lives; any other walk, on any other
// list or thread, starts its own. Thread-confined: no lock.
#pragma once

#include <span>

#include "consensus/Transaction.h"

class TransactionChecks;

class ChecksStartedAhead {
public:
    // `checks` must have been started on `transactions` itself (the same
    // elements, not a copy) and outlive this scope.
    ChecksStartedAhead(std::span<const Transaction> transactions, TransactionChecks& checks) noexcept;
    ~ChecksStartedAhead();
    ChecksStartedAhead(const ChecksStartedAhead&) = delete;
    ChecksStartedAhead& operator=(const ChecksStartedAhead&) = delete;

    // The checks a scope of this thread holds for exactly `transactions`
    // (the same elements), or null.
    [[nodiscard]] static TransactionChecks* find(std::span<const Transaction> transactions) noexcept;

private:
    std::span<const Transaction> transactions_;
    TransactionChecks& checks_;
    ChecksStartedAhead* outer_;  // the scope this one hides, on the same thread
};
