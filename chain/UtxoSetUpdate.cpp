#include "chain/UtxoSetUpdate.h"

namespace UtxoSetUpdate {
namespace {

const UTXOInfo* lookUp(const UTXOSet& set, const UTXOPointer& outpoint) {
    const auto found = set.find(outpoint);
    return found == set.end() ? nullptr : &found->second;
}
const UTXOInfo* lookUp(const UtxoOverlay& view, const UTXOPointer& outpoint) { return view.find(outpoint); }

void spend(UTXOSet& set, const UTXOPointer& outpoint) { set.erase(outpoint); }
void spend(UtxoOverlay& view, const UTXOPointer& outpoint) { view.erase(outpoint); }

void write(UTXOSet& set, const UTXOPointer& outpoint, const UTXOInfo& output) { set[outpoint] = output; }
void write(UtxoOverlay& view, const UTXOPointer& outpoint, const UTXOInfo& output) { view.put(outpoint, output); }

// The one owner of every input of `tx`, looked up before its spends; empty
// when an input is not in the set, an owner is empty or two owners differ.
template <typename Set>
std::string changeOwnerOf(const Transaction& tx, const Set& set) {
    std::string owner;
    for (const TransactionInput& input : tx.inputs) {
        const UTXOInfo* spent = lookUp(set, UTXOPointer{input.previousTxId, input.outputIndex});
        if (spent == nullptr || spent->owner.empty()) return {};
        if (owner.empty()) owner = spent->owner;
        else if (owner != spent->owner) return {};
    }
    return owner;
}

// One rule for a set and for a view of one, so that the two cannot drift.
template <typename Set>
void apply(const Block& block, Set& set) {
    if (block.index == 0) return;

    for (const Transaction& tx : block.transactions) {
        const std::string changeOwner = changeOwnerOf(tx, set);
        for (const TransactionInput& input : tx.inputs) spend(set, UTXOPointer{input.previousTxId, input.outputIndex});

        const bool isCoinbase = tx.inputs.empty();
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            const TransactionOutput& output = tx.outputs[i];
            write(set, UTXOPointer{tx.id, static_cast<int32_t>(i)},
                  UTXOInfo{output.amount, output.receiverAddress, block.index, isCoinbase,
                           !changeOwner.empty() && changeOwner == output.receiverAddress});
        }
    }
}

}  // namespace

void applyBlock(const Block& block, UTXOSet& set) { apply(block, set); }

void applyBlock(const Block& block, UtxoOverlay& view) { apply(block, view); }

}  // namespace UtxoSetUpdate
