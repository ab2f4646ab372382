// The two replay audits of the stored chain that start-up and state repair
// use to find where a database went wrong: the first block that repeats a
// transaction id, and the first block whose stored state root differs from a
// strict replay from block 0. Both hold chainMutex for their whole run so no
// block is added or removed under them; they change nothing. A store that
// fails a read ends either with StoreReadError, never with a height.
#include <exception>
#include <iostream>
#include <string>
#include <unordered_set>

#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "chain/utxo/UtxoRoot.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"

namespace {

// Why a block fails the state-root replay; empty when it passes.
class ReplayAudit {
public:
    // The roots' large tree levels are shared among `pool`'s threads.
    explicit ReplayAudit(TreeLevelPool& pool) noexcept : pool_(pool) {}

    // Applies block h to the set; returns the reason line when it breaks a rule.
    std::string apply(const Block& block, int32_t h) {
        const std::string at = std::to_string(h);
        if (block.index != h) return "[STATE AUDIT] Stored block index mismatch at #" + at + ".";
        int coinbases = 0;
        for (size_t position = 0; position < block.transactions.size(); ++position) {
            const Transaction& tx = block.transactions[position];
            // calculateId throws for a transaction beyond its limits (a stored
            // timestamp of 0, say); the caller turns that into this height.
            if (tx.id != tx.calculateId() || !seenIds_.insert(tx.id).second) {
                return "[STATE AUDIT] Invalid or repeated transaction id at block #" + at + ".";
            }
            if (h == 0) continue;

            const bool isCoinbase = tx.inputs.empty();
            if (isCoinbase != (position == 0)) {
                return "[STATE AUDIT] Invalid coinbase position/count at block #" + at + ".";
            }
            if (isCoinbase) ++coinbases;
            const std::string changeOwner = OrvaneChangePolicy::deriveOwner(tx, set_, nullptr);
            for (const TransactionInput& input : tx.inputs) {
                if (set_.erase(UTXOPointer{input.previousTxId, input.outputIndex}) == 0) {
                    return "[STATE AUDIT] Missing or already-spent input at block #" + at + ".";
                }
            }
            for (size_t k = 0; k < tx.outputs.size(); ++k) {
                const TransactionOutput& output = tx.outputs[k];
                if (output.amount <= 0 || !ChainHelpers::isCanonicalLowerHex(output.receiverAddress, 40)) {
                    return "[STATE AUDIT] Malformed output at block #" + at + ".";
                }
                const UTXOInfo info{output.amount, output.receiverAddress, h, isCoinbase,
                                    !changeOwner.empty() && changeOwner == output.receiverAddress};
                if (!set_.emplace(UTXOPointer{tx.id, static_cast<int32_t>(k)}, info).second) {
                    return "[STATE AUDIT] Repeated UTXO pointer at block #" + at + ".";
                }
            }
        }
        if (h >= 1 && coinbases != 1) {
            return "[STATE AUDIT] Block #" + at + " does not contain exactly one coinbase.";
        }
        const std::string root = UtxoRoot::calculateUtxoRoot(set_, pool_);
        if (root != block.stateRoot) {
            return "[STATE AUDIT] UTXO root mismatch at block #" + at + ". Stored=" + block.stateRoot +
                   ", replayed=" + root + ".";
        }
        return {};
    }

private:
    TreeLevelPool& pool_;
    UTXOSet set_;
    std::unordered_set<std::string> seenIds_;
};

}  // namespace

int32_t Node::findFirstDuplicateTransactionHeight() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    std::unordered_set<std::string> seen;
    for (int32_t h = 0; h <= latestBlock.index; ++h) {
        const Block block = getBlockByIndex(h);
        for (const Transaction& tx : block.transactions) {
            if (!seen.insert(tx.id).second) return h;
        }
    }
    return -1;
}

int32_t Node::findFirstUtxoStateRootMismatchHeight() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    ReplayAudit audit(treeLevelPool);
    for (int32_t h = 0; h <= latestBlock.index; ++h) {
        std::string failure;
        try {
            failure = audit.apply(getBlockByIndex(h), h);
        } catch (const StoreReadError& e) {
            // A block the store cannot read now is no verdict on the block:
            // answering h would have the caller cut valid blocks off.
            const StoreReadError named = StoreReadError::atBlock(h, e);
            std::cerr << "[STATE AUDIT] " << named.what() << "; the stored chain cannot be judged.\n";
            throw named;
        } catch (const std::exception& e) {
            std::cerr << "[STATE AUDIT] Could not replay block #" << h << ": " << e.what() << '\n';
            return h;
        }
        if (!failure.empty()) {
            std::cerr << failure << '\n';
            return h;
        }
    }
    return -1;
}
