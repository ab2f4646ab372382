/*
 * Decides whether an output may be spent and which pooled outputs count as change. deriveOwner
 * finds the single address behind a transaction's inputs, pendingOutputView flags the outputs that
 * pay that address back, and isSpendable lets flagged outputs skip the wait for confirmations.
 */
#include "chain/OrvaneChangePolicy.h"

#include <cstdint>

bool OrvaneChangePolicy::isSpendable(const UTXOInfo& output, int height, int requiredConfirmations,
                                     int coinbaseMaturity) {
    if (height < 0) return false;
    // Widened to 64 bits so that tip + 1 cannot overflow at the largest int height.
    const int64_t tip = height;
    if (output.height < 0 || output.height > tip + 1) return false;
    if (output.amount <= 0) return false;
    // No valid block makes an output both: a coinbase has no inputs and so
    // no owner to pay change to. Such a record can only be damage, and it
    // must never spend, mature or not.
    if (output.isChange && output.isCoinbase) return false;
    if (output.isChange) return true;
    // The output's own block counts as one: with the tip at 100, height 95 has 6 confirmations and
    // height 101 has 0.
    const int64_t confirmations = tip - output.height + 1;
    return confirmations >= (output.isCoinbase ? coinbaseMaturity : requiredConfirmations);
}

std::string OrvaneChangePolicy::deriveOwner(const Transaction& tx, const UTXOSet& confirmed, const UTXOSet* pending) {
    std::string candidate;
    for (const TransactionInput& input : tx.inputs) {
        const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
        const UTXOInfo* found = nullptr;
        if (const auto it = confirmed.find(outpoint); it != confirmed.end()) {
            found = &it->second;
        } else if (pending != nullptr) {
            if (const auto pit = pending->find(outpoint); pit != pending->end()) found = &pit->second;
        }
        // One unresolved or ownerless input voids the result, even if the others agree.
        if (found == nullptr || found->owner.empty()) return {};
        if (candidate.empty()) {
            candidate = found->owner;
        } else if (found->owner != candidate) {
            return {};
        }
    }
    // Still empty when there were no inputs, as for a coinbase.
    return candidate;
}

UTXOSet OrvaneChangePolicy::pendingOutputView(const UTXOSet& base, const std::vector<Transaction>& pool, int height) {
    UTXOSet view;
    for (const Transaction& tx : pool) {
        // The view holds only transactions already walked, so a child placed before its pooled
        // parent finds no owner and gets no change flags.
        const std::string owner = deriveOwner(tx, base, &view);
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            const TransactionOutput& output = tx.outputs[i];
            // The owner must be non-empty, or an output with an empty address would match a failed
            // lookup and pass as change.
            view[UTXOPointer{tx.id, static_cast<int32_t>(i)}] =
                UTXOInfo{output.amount, output.receiverAddress, height, false,
                         !owner.empty() && owner == output.receiverAddress};
        }
    }
    return view;
}
