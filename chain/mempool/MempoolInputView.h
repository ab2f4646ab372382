// The view of a candidate transaction's inputs that mempool admission
// validates against: each input found in the base set, or a change output of
// a mempool transaction at the base height plus one, with the candidate's
// ancestor depth. It reads the mempool once from end to start and touches
// only the candidate's ancestors, so its cost barely grows with the pool.
// A pure function; the caller holds the locks of the sets it passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/UTXO.h"
#include "consensus/Transaction.h"

struct MempoolInputView {
    enum class Verdict {
        Built,          // the view holds every input once and the depth is within the limit
        ReservedInput,  // `outpoint` is spent by a mempool transaction
        MissingInput,   // `outpoint` is in neither the base set nor the mempool's change outputs
        Refused,        // an outpoint named twice, or an ancestor depth above the limit
    };

    Verdict verdict = Verdict::Refused;
    UTXOPointer outpoint;            // the input that a ReservedInput or MissingInput names
    int depth = 0;                   // the candidate's ancestor depth (1: no mempool parent)
    bool candidateInMempool = false; // a mempool transaction carries the candidate's id

    // The refusal line of a ReservedInput or MissingInput verdict; empty otherwise.
    [[nodiscard]] std::string refusalLine() const;
};

// Fills `view` (which arrives empty) with the candidate's inputs judged
// against `base` at `baseHeight` and the mempool `pool` (admission order).
// An input is taken from the base set first; otherwise it must be an output
// that the mempool's change rule (OrvaneChangePolicy::pendingOutputView)
// marks as change, and it enters the view at baseHeight + 1. No input may be
// spent by a mempool transaction already. The view is complete only for the
// verdict Built.
[[nodiscard]] MempoolInputView buildMempoolInputView(const UTXOSet& base, const std::vector<Transaction>& pool,
                                                     const Transaction& candidate, int32_t baseHeight,
                                                     UTXOSet& view);
