// Node::addPendingTransaction, the one way into the mempool, and the small
// mempool accessors. The signature checks dominate the cost of an admission,
// so they run with no lock held; the insertion afterwards re-checks under
// the locks that the base and the candidate's inputs are still what the
// validation saw, which makes it equivalent to a validation under the locks
// while blocks and other admissions go on meanwhile.
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "chain/ChainStateLock.h"
#include "chain/mempool/MempoolInputView.h"
#include "chain/mempool/MempoolLimits.h"
#include "chain/Node.h"
#include "chain/wallet_views/WalletViewBase.h"
#include "wallet/Wallet.h"

namespace {

using MempoolLimits::kMaxBytes;
using MempoolLimits::kMaxTransactionBytes;
using MempoolLimits::kMaxTransactions;

bool poolHolds(const std::vector<Transaction>& pool, const std::string& id) {
    for (const Transaction& pooled : pool) {
        if (pooled.id == id) return true;
    }
    return false;
}

// The count and byte limits for one more transaction of `size` bytes.
bool hasRoomFor(const Node& node, uint64_t size) {
    return node.pendingTransactions.size() < kMaxTransactions && node.pendingTransactionBytes < kMaxBytes &&
           kMaxBytes - node.pendingTransactionBytes >= size;
}

// A high-S ECDSA signature is valid, but anyone who relays the transaction
// could swap it for its low-S twin and so change the transaction's id. The
// signer never makes one, so the mempool refuses it; blocks still accept it.
bool hasOnlyLowSSignatures(const Transaction& tx) {
    for (size_t i = 0; i < tx.witnesses.size(); ++i) {
        if (Wallet::hasHighS(tx.witnesses[i].ecdsaSignature)) {
            std::cerr << "[MEMPOOL REJECT] High-S ECDSA signature in witness " + std::to_string(i) + ".\n";
            return false;
        }
    }
    return true;
}

// The checks that need no lock: the id is the computed one, the transaction
// has inputs and outputs, and its signatures are in low-S form.
bool isWellFormedCandidate(const Transaction& tx) {
    try {
        if (tx.calculateId() != tx.id) return false;
    } catch (const std::exception& error) {
        std::cerr << std::string("[MEMPOOL REJECT] Malformed transaction: ") + error.what() + "\n";
        return false;
    }
    if (tx.inputs.empty() || tx.outputs.empty()) return false;
    return hasOnlyLowSSignatures(tx);
}

}  // namespace

bool Node::addPendingTransaction(const Transaction& tx, bool relayNow) {
    const std::string shortId = tx.id.substr(0, 8);
    std::cerr << "[DEBUG addPendingTransaction] Validating transaction " + shortId + "... with " +
                     std::to_string(tx.inputs.size()) + " inputs\n";

    uint64_t size = 0;
    try {
        size = calculateTransactionSize(tx);
    } catch (const std::exception& error) {
        std::cerr << std::string("[MEMPOOL REJECT] Cannot size transaction: ") + error.what() + "\n";
        return false;
    }
    if (size == 0 || size > kMaxTransactionBytes) return false;

    {
        const std::lock_guard mempoolLock(mempoolMutex);
        if (poolHolds(pendingTransactions, tx.id)) return true;
        if (pendingTransactions.size() >= kMaxTransactions) {
            std::cerr << "[MEMPOOL] Full. Rejecting new transaction.\n";
            return false;
        }
        if (!hasRoomFor(*this, size)) {
            std::cerr << "[MEMPOOL] Byte budget reached. Rejecting transaction.\n";
            return false;
        }
    }

    if (!isWellFormedCandidate(tx)) return false;

    int32_t baseHeight = -1;
    std::string baseRoot;
    UTXOSet view;
    {
        const ChainUtxoMempoolLock chainState(*this);
        const WalletViewBase base = chooseWalletViewBase(*this);
        if (base.height < 0) return false;
        baseHeight = base.height;
        baseRoot = base.root;
        const MempoolInputView built = buildMempoolInputView(*base.set, pendingTransactions, tx, baseHeight, view);
        if (built.verdict != MempoolInputView::Verdict::Built) {
            std::cerr << built.refusalLine();
            return false;
        }
    }

    const UTXOSet judgedInputs = view;
    if (!isTransactionValid(tx, view, baseHeight + 1, 0)) {
        std::cerr << "[MEMPOOL REJECT] Full transaction validation failed.\n";
        return false;
    }

    bool deferred = !relayNow;
    {
        const ChainUtxoMempoolLock chainState(*this);
        const WalletViewBase base = chooseWalletViewBase(*this);
        UTXOSet currentInputs;
        const MempoolInputView rebuilt =
            buildMempoolInputView(*base.set, pendingTransactions, tx, baseHeight, currentInputs);
        if (rebuilt.candidateInMempool) return true;
        // Anything that changed since the validation refuses quietly: the
        // sender may offer the transaction again against the new state.
        if (base.height != baseHeight || base.root != baseRoot || !hasRoomFor(*this, size) ||
            rebuilt.verdict != MempoolInputView::Verdict::Built || currentInputs != judgedInputs) {
            return false;
        }

        for (const TransactionInput& input : tx.inputs) {
            if (deferredRelayFamily.contains(input.previousTxId)) deferred = true;
        }
        if (deferred && deferredRelayFamily.size() >= MempoolLimits::kMaxDeferredRelayFamily) {
            pruneDeferredRelayFamilyUnlocked(pendingTransactionIdsUnlocked());
            if (deferredRelayFamily.size() >= MempoolLimits::kMaxDeferredRelayFamily) return false;
        }

        pendingTransactions.push_back(tx);
        pendingTransactionBytes += size;
        if (deferred) {
            deferredRelayQueue.insert(tx.id);
            deferredRelayFamily.insert(tx.id);
        }
        std::cerr << "[INFO Node] Transaction " + shortId + "... added to pending pool. Mempool size: " +
                         std::to_string(pendingTransactions.size()) + "\n";
    }

    if (!deferred) {
        if (ChainNetwork* network = networkNode.load(); network != nullptr) {
            try {
                network->broadcastNewTransaction(tx);
            } catch (const std::exception& error) {
                std::cerr << std::string("[ERROR Node] Failed to broadcast transaction: ") + error.what() + "\n";
            }
        }
    }
    return true;
}

size_t Node::getMempoolSize() const {
    const std::lock_guard lock(mempoolMutex);
    return pendingTransactions.size();
}

std::vector<Transaction> Node::getPendingTransactions() const {
    const std::lock_guard lock(mempoolMutex);
    return pendingTransactions;
}

uint64_t Node::calculatePendingTransactionBytesUnsafe() const {
    uint64_t sum = 0;
    for (const Transaction& tx : pendingTransactions) {
        uint64_t size = 0;
        try {
            size = calculateTransactionSize(tx);
        } catch (const std::exception&) {
            size = 0;  // a pooled transaction that cannot be encoded breaks the accounting like an empty one
        }
        if (size == 0 || sum >= kMaxBytes || size > kMaxBytes - sum) {
            throw std::runtime_error("Mempool byte accounting exceeds local limit");
        }
        sum += size;
    }
    return sum;
}
