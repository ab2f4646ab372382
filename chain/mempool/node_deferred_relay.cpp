// The chain state's side of deferred relay: the best-peer thread takes small
// batches of queued mempool transactions (parents before children), reports
// each relay back, and may queue a transaction's mempool parents. Every
// operation holds mempoolMutex alone for its whole run. A batch names the
// relay generation it was taken in; a rebuild of the mempool starts a new
// one, and operations naming an old generation change nothing.
#include <exception>
#include <mutex>

#include "chain/mempool/MempoolLimits.h"
#include "chain/Node.h"

namespace {

// The encoded size, or 0 for a transaction that cannot be encoded.
uint64_t relaySizeOf(const Node& node, const Transaction& tx) {
    try {
        return node.calculateTransactionSize(tx);
    } catch (const std::exception&) {
        return 0;
    }
}

// No input spends a queued transaction that this batch does not carry
// before it: a parent goes first, in this batch or an earlier one.
bool parentsAreAhead(const Transaction& tx, const std::unordered_set<std::string>& queue,
                     const std::unordered_set<std::string>& selected) {
    for (const TransactionInput& input : tx.inputs) {
        if (queue.contains(input.previousTxId) && !selected.contains(input.previousTxId)) return false;
    }
    return true;
}

}  // namespace

std::unordered_set<std::string> Node::pendingTransactionIdsUnlocked() const {
    std::unordered_set<std::string> ids;
    ids.reserve(pendingTransactions.size());
    for (const Transaction& tx : pendingTransactions) ids.insert(tx.id);
    return ids;
}

void Node::pruneDeferredRelayFamilyUnlocked(const std::unordered_set<std::string>& mempoolIds) {
    for (auto it = deferredRelayFamily.begin(); it != deferredRelayFamily.end();) {
        if (mempoolIds.contains(*it)) {
            ++it;
            continue;
        }
        deferredRelayQueue.erase(*it);
        deferredRelayInFlight.erase(*it);
        it = deferredRelayFamily.erase(it);
    }
}

DeferredRelayBatch Node::takeDeferredRelayBatch() {
    const std::lock_guard lock(mempoolMutex);
    DeferredRelayBatch batch;
    batch.generation = deferredRelayGeneration;
    if (deferredRelayQueue.empty()) return batch;

    std::unordered_set<std::string> ids = pendingTransactionIdsUnlocked();
    pruneDeferredRelayFamilyUnlocked(ids);

    std::unordered_set<std::string> selected;
    uint64_t total = 0;
    for (const Transaction& tx : pendingTransactions) {
        if (batch.transactions.size() >= MempoolLimits::kRelayBatchTransactions) break;
        if (!deferredRelayQueue.contains(tx.id) || deferredRelayInFlight.contains(tx.id)) continue;
        if (!parentsAreAhead(tx, deferredRelayQueue, selected)) continue;
        const uint64_t size = relaySizeOf(*this, tx);
        if (size == 0 || size > MempoolLimits::kRelayBatchBytes) continue;
        if (size > MempoolLimits::kRelayBatchBytes - total) break;
        batch.transactions.push_back(tx);
        selected.insert(tx.id);
        total += size;
    }
    deferredRelayInFlight.insert(selected.begin(), selected.end());
    // The relay tells an unconfirmed parent (in the mempool) from a confirmed one by these ids.
    batch.txids = std::move(ids);
    return batch;
}

void Node::queueDeferredRelayParents(const std::string& txid, uint64_t generation) {
    const std::lock_guard lock(mempoolMutex);
    if (generation != deferredRelayGeneration) return;
    const std::unordered_set<std::string> ids = pendingTransactionIdsUnlocked();
    const Transaction* child = nullptr;
    for (const Transaction& tx : pendingTransactions) {
        if (tx.id == txid) {
            child = &tx;
            break;
        }
    }
    if (child == nullptr) return;
    pruneDeferredRelayFamilyUnlocked(ids);
    for (const TransactionInput& input : child->inputs) {
        if (!ids.contains(input.previousTxId)) continue;  // a confirmed parent needs no relay
        deferredRelayQueue.insert(input.previousTxId);
        deferredRelayFamily.insert(input.previousTxId);
    }
}

void Node::finishDeferredRelay(const std::string& txid, uint64_t generation, bool relayed) {
    const std::lock_guard lock(mempoolMutex);
    if (generation != deferredRelayGeneration) return;
    deferredRelayInFlight.erase(txid);
    bool stillPooled = false;
    if (!relayed) {
        for (const Transaction& tx : pendingTransactions) {
            if (tx.id == txid) {
                stillPooled = true;
                break;
            }
        }
    }
    // A failed relay of a transaction still in the mempool waits for a later batch.
    if (!stillPooled) deferredRelayQueue.erase(txid);
}

bool Node::isDeferredRelayCurrent(const std::string& txid, uint64_t generation) const {
    const std::lock_guard lock(mempoolMutex);
    if (generation != deferredRelayGeneration || !deferredRelayQueue.contains(txid) ||
        !deferredRelayInFlight.contains(txid)) {
        return false;
    }
    for (const Transaction& tx : pendingTransactions) {
        if (tx.id == txid) return true;
    }
    return false;
}
