// Node: bringing the mempool into line with a changed chain. After each
// block that joins the active chain the mempool loses what the block
// confirmed or made unspendable; after the active state was rebuilt or
// replaced, every transaction is admitted again from scratch.
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "chain/Node.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"
#include "chain/wallet_views/WalletViewBase.h"

namespace {

// The output an input spends: from the base set, else from the outputs of
// the transactions kept so far; null when neither holds it.
const UTXOInfo* findSpent(const UTXOSet& base, const UTXOSet& keptOutputs, const UTXOPointer& outpoint) {
    if (const auto found = base.find(outpoint); found != base.end()) return &found->second;
    if (const auto found = keptOutputs.find(outpoint); found != keptOutputs.end()) return &found->second;
    return nullptr;
}

}  // namespace

void Node::cleanMempoolForBlock(const Block& block) {
    const std::lock_guard mempoolLock(mempoolMutex);

    const WalletViewBase chosen = chooseWalletViewBase(*this);
    const UTXOSet& base = *chosen.set;
    const int32_t baseHeight = chosen.height;

    std::unordered_set<std::string> confirmedIds;
    std::set<UTXOPointer> blockSpends;
    for (const Transaction& tx : block.transactions) {
        confirmedIds.insert(tx.id);
        for (const TransactionInput& input : tx.inputs) blockSpends.insert({input.previousTxId, input.outputIndex});
    }

    std::vector<Transaction> kept;
    std::set<UTXOPointer> keptSpends;
    UTXOSet keptOutputs;
    size_t dropped = 0;
    for (Transaction& tx : pendingTransactions) {
        std::string reason;
        if (confirmedIds.count(tx.id) != 0) reason = "confirmed";
        for (size_t i = 0; reason.empty() && i < tx.inputs.size(); ++i) {
            const UTXOPointer outpoint{tx.inputs[i].previousTxId, tx.inputs[i].outputIndex};
            if (blockSpends.count(outpoint) != 0) {
                reason = "conflicts with accepted block";
            } else if (keptSpends.count(outpoint) != 0) {
                reason = "conflicts with retained mempool transaction";
            } else if (const UTXOInfo* spent = findSpent(base, keptOutputs, outpoint); spent == nullptr) {
                reason = "input is absent from active chain";
            } else if (!OrvaneChangePolicy::isSpendable(*spent, baseHeight, Block::REQUIRED_CONFIRMATIONS,
                                                        Block::COINBASE_MATURITY)) {
                reason = "input is no longer mature after chain update";
            }
        }
        if (!reason.empty()) {
            std::cerr << "[MEMPOOL] Removing " << tx.id.substr(0, 8) << "...: " << reason << ".\n";
            ++dropped;
            continue;
        }

        const std::string changeOwner = OrvaneChangePolicy::deriveOwner(tx, base, &keptOutputs);
        for (const TransactionInput& input : tx.inputs) keptSpends.insert({input.previousTxId, input.outputIndex});
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            const TransactionOutput& output = tx.outputs[i];
            keptOutputs[UTXOPointer{tx.id, static_cast<int32_t>(i)}] =
                UTXOInfo{output.amount, output.receiverAddress, baseHeight + 1, false,
                         !changeOwner.empty() && output.receiverAddress == changeOwner};
        }
        kept.push_back(std::move(tx));
    }

    pendingTransactions = std::move(kept);
    pendingTransactionBytes = calculatePendingTransactionBytesUnsafe();
    if (dropped > 0) savePendingTransactionsUnlocked();
}

void Node::revalidateMempoolAfterStateRecovery(bool clearLightWalletState) {
    // Held across every admission so that no block lands while the mempool
    // is rebuilt; each admission re-enters it.
    const std::lock_guard chainLock(chainMutex);
    std::vector<Transaction> taken;
    {
        const std::lock_guard utxoLock(utxoMutex);
        const std::lock_guard mempoolLock(mempoolMutex);
        if (clearLightWalletState) {
            lightWalletUtxoSet.clear();
            lightWalletHeight = -1;
            lightWalletBlockHash.clear();
            lightWalletUtxoRoot.clear();
            lightWalletWork.clear();
        }
        taken.swap(pendingTransactions);
        pendingTransactionBytes = 0;
        deferredRelayQueue.clear();
        deferredRelayFamily.clear();
        deferredRelayInFlight.clear();
        ++deferredRelayGeneration;
    }
    // A refused transaction is gone: it no longer fits the recovered state.
    for (const Transaction& tx : taken) (void)addPendingTransaction(tx, false);
    if (taken.empty()) return;
    const std::lock_guard mempoolLock(mempoolMutex);
    savePendingTransactionsUnlocked();
}
