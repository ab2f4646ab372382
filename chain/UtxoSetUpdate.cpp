#include "chain/UtxoSetUpdate.h"

namespace UtxoSetUpdate {
namespace {

// The one owner of every input of `tx`, looked up before its spends; empty
// when an input is not in the set, an owner is empty or two owners differ.
std::string changeOwnerOf(const Transaction& tx, const UTXOSet& set) {
    std::string owner;
    for (const TransactionInput& input : tx.inputs) {
        const auto spent = set.find(UTXOPointer{input.previousTxId, input.outputIndex});
        if (spent == set.end() || spent->second.owner.empty()) return {};
        if (owner.empty()) owner = spent->second.owner;
        else if (owner != spent->second.owner) return {};
    }
    return owner;
}

}  // namespace

void applyBlock(const Block& block, UTXOSet& set) {
    if (block.index == 0) return;

    for (const Transaction& tx : block.transactions) {
        const std::string changeOwner = changeOwnerOf(tx, set);
        for (const TransactionInput& input : tx.inputs) set.erase(UTXOPointer{input.previousTxId, input.outputIndex});

        const bool isCoinbase = tx.inputs.empty();
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            const TransactionOutput& output = tx.outputs[i];
            set[UTXOPointer{tx.id, static_cast<int32_t>(i)}] =
                UTXOInfo{output.amount, output.receiverAddress, block.index, isCoinbase,
                         !changeOwner.empty() && changeOwner == output.receiverAddress};
        }
    }
}

}  // namespace UtxoSetUpdate
