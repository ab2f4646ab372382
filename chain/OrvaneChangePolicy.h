// When an unspent output may be spent, and which outputs are change: the
// stateless rules shared by transaction and block validation, the mempool,
// the address views, the fee calculation and the payment builder. A change
// output pays back the single owner of all inputs of its transaction and may
// be spent at once, even before it is mined. No state and no lock; the
// caller guards the sets it passes.
#pragma once

#include <string>
#include <vector>

#include "chain/UTXO.h"
#include "consensus/Transaction.h"

class OrvaneChangePolicy {
public:
    OrvaneChangePolicy() = delete;

    // Whether `output` may be spent on top of a chain whose tip is at `height`:
    // change at once, coinbase after `coinbaseMaturity` confirmations,
    // anything else after `requiredConfirmations`. False for a negative
    // height, an output above height + 1 or below 0, an amount below 1, and
    // always for an output flagged both change and coinbase.
    [[nodiscard]] static bool isSpendable(const UTXOInfo& output, int height, int requiredConfirmations,
                                          int coinbaseMaturity);

    // The one address that owns every input of `tx`, looked up in `confirmed`
    // and then in `pending` (may be null); empty when an input is found in
    // neither, has no owner, or the owners differ, and for a coinbase.
    [[nodiscard]] static std::string deriveOwner(const Transaction& tx, const UTXOSet& confirmed,
                                                 const UTXOSet* pending);

    // The outputs of the pooled transactions, in pool order, as unspent outputs
    // created at `height` with their change flags (never coinbase). Outputs that
    // other pooled transactions spend stay in the view.
    [[nodiscard]] static UTXOSet pendingOutputView(const UTXOSet& base, const std::vector<Transaction>& pool,
                                                   int height);
};
