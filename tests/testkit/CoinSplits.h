// Many coins for signed blocks: identity 0's matured coinbases split into
// change coins, and plans that spend those coins one at a time. For the
// fixtures of benchmarks and tests that need blocks full of signed spends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "consensus/Transaction.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"

namespace orvane::testkit {

// The coinbase of `height` (identity 0's) split into `parts` equal outputs
// to identity 0; `fee` and the remainder of the division go to the miner.
[[nodiscard]] Transaction splitCoinbase(const ChainBuilder& chain, int32_t height, int parts, int64_t fee);

// The outputs of `splits` (confirmed in `chain`), in order, each spent
// alone back to identity 0 less `fee`; at most `count` plans. The plans'
// messages number them from 0, so that no two spends are alike.
[[nodiscard]] std::vector<SpendPlan> oneCoinSpends(const ChainBuilder& chain, const std::vector<Transaction>& splits,
                                                   size_t count, int64_t fee);

}  // namespace orvane::testkit
