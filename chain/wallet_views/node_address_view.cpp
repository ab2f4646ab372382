// The unsettled transactions of one address for a wallet front end: those
// in the mempool and those in the last five blocks, each with its status
// text. It holds every chain-state lock for the whole call, block reads
// included, so admission and block acceptance wait meanwhile.
#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/wallet_views/WalletViewBase.h"

namespace {

constexpr int32_t kRecentBlocks = 5;

bool paysAddress(const Transaction& tx, const std::string& address) {
    return std::any_of(tx.outputs.begin(), tx.outputs.end(),
                       [&](const TransactionOutput& output) { return output.receiverAddress == address; });
}

// A pooled transaction concerns the address when it spends one of the
// address's base outputs or pays it; spends of other pooled outputs do not count.
bool pooledTransactionConcerns(const Transaction& tx, const UTXOSet& base, const std::string& address) {
    for (const TransactionInput& input : tx.inputs) {
        const auto found = base.find({input.previousTxId, input.outputIndex});
        if (found != base.end() && found->second.owner == address) return true;
    }
    return paysAddress(tx, address);
}

// The output an input spends pays the address, found through the stored
// block that holds the spent transaction; an input whose lookup fails is skipped.
bool spendsFromAddress(const Node& node, const TransactionInput& input, const std::string& address) {
    Block holder;
    try {
        holder = node.getBlockByTxId(input.previousTxId);
    } catch (const std::exception&) {
        return false;
    }
    for (const Transaction& spent : holder.transactions) {
        if (spent.id != input.previousTxId) continue;
        return input.outputIndex >= 0 && static_cast<size_t>(input.outputIndex) < spent.outputs.size() &&
               spent.outputs[static_cast<size_t>(input.outputIndex)].receiverAddress == address;
    }
    return false;
}

bool confirmedTransactionConcerns(const Node& node, const Transaction& tx, const std::string& address) {
    for (const TransactionInput& input : tx.inputs) {
        if (spendsFromAddress(node, input, address)) return true;
    }
    return paysAddress(tx, address);
}

std::string confirmingStatus(int32_t confirmations) {
    return "[CONFIRMING] " + std::to_string(confirmations) + "/" + std::to_string(Block::REQUIRED_CONFIRMATIONS) +
           " confirmations";
}

}  // namespace

std::vector<Node::PendingTransactionInfo> Node::getAllPendingTransactionsFor(const std::string& address) const {
    std::vector<PendingTransactionInfo> listed;
    if (address.empty()) return listed;

    const ChainUtxoMempoolLock chainState(*this);
    const WalletViewBase base = chooseWalletViewBase(*this);
    if (base.height < 0) return listed;

    for (const Transaction& tx : pendingTransactions) {
        if (pooledTransactionConcerns(tx, *base.set, address)) listed.push_back({tx, 0, -1, "[WAIT] In Mempool"});
    }

    if (!base.lightWallet) {
        const int32_t tip = base.height;
        for (int32_t height = std::max(0, tip - (kRecentBlocks - 1)); height <= tip; ++height) {
            Block block;
            try {
                block = getBlockByIndex(height);
            } catch (const std::exception&) {
                continue;
            }
            const int32_t confirmations = tip - height + 1;
            for (const Transaction& tx : block.transactions) {
                if (confirmedTransactionConcerns(*this, tx, address)) {
                    listed.push_back({tx, confirmations, height, confirmingStatus(confirmations)});
                }
            }
        }
    }

    std::sort(listed.begin(), listed.end(), [](const PendingTransactionInfo& a, const PendingTransactionInfo& b) {
        if (a.confirmations != b.confirmations) return a.confirmations < b.confirmations;
        return a.tx.timestamp > b.tx.timestamp;
    });
    return listed;
}
