// The transaction stage of block validation, after the header and proof of
// work passed: every transaction's id, time and size, the coinbase (the
// genesis one with its fixed outputs; any later one against the reward plus
// the fees, collected by a replay of the block over the UTXO view as if on a
// private copy of it), every other transaction applied by transaction
// validation, and last the state root of the resulting view.
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "chain/validation/BlockValidationRules.h"
#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "chain/validation/ChecksStartedAhead.h"
#include "chain/validation/TransactionChecks.h"

namespace BlockRules {
namespace {

// One line of the validation report on stderr.
void writeLine(const std::string& line) { std::cerr << line << '\n'; }

[[nodiscard]] bool addInRange(int64_t& sum, int64_t amount) { return !__builtin_add_overflow(sum, amount, &sum); }

double inOrv(int64_t orvlings) { return static_cast<double>(orvlings) / static_cast<double>(Block::ONE_ORV); }

// What the fee collection sees: the block's UTXO view as it stood before
// the block's transactions, minus what they spent, plus what they created.
// It behaves exactly like a private copy without paying for one, which
// matters when the set holds millions of entries.
class FeeLedger {
public:
    explicit FeeLedger(const UtxoOverlay& before) : before_(before) {}

    [[nodiscard]] const UTXOInfo* find(const UTXOPointer& outpoint) const {
        if (const auto made = created_.find(outpoint); made != created_.end()) return &made->second;
        if (spent_.contains(outpoint)) return nullptr;
        return before_.find(outpoint);
    }
    void spend(const UTXOPointer& outpoint) {
        created_.erase(outpoint);
        spent_.insert(outpoint);
    }
    void create(const UTXOPointer& outpoint, const UTXOInfo& info) { created_[outpoint] = info; }

private:
    const UtxoOverlay& before_;
    UTXOSet created_;
    std::set<UTXOPointer> spent_;
};

// Replays one transaction with inputs on the ledger; its fee, or empty.
std::optional<int64_t> applyForFee(const Transaction& tx, int32_t height, FeeLedger& ledger) {
    int64_t inputSum = 0;
    for (const TransactionInput& input : tx.inputs) {
        const UTXOInfo* found = ledger.find(UTXOPointer{input.previousTxId, input.outputIndex});
        if (found == nullptr || found->amount < 1 || !addInRange(inputSum, found->amount)) return std::nullopt;
    }
    int64_t outputSum = 0;
    for (const TransactionOutput& output : tx.outputs) {
        if (output.amount < 1 || !addInRange(outputSum, output.amount)) return std::nullopt;
    }
    if (inputSum < outputSum) return std::nullopt;

    for (const TransactionInput& input : tx.inputs) ledger.spend(UTXOPointer{input.previousTxId, input.outputIndex});
    // Only amounts decide the fees, so the created entries carry no change
    // flag; transaction validation builds the real ones on the caller's map.
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
        const TransactionOutput& output = tx.outputs[i];
        ledger.create(UTXOPointer{tx.id, static_cast<int32_t>(i)},
                      UTXOInfo{output.amount, output.receiverAddress, height, false, false});
    }
    return inputSum - outputSum;
}

}  // namespace

bool checkAlphaCoinbase(const Transaction& coinbase) {
    writeLine("[VALIDATION] \U0001F537 Alpha BLOCK: Validating coinbase with hardcore constants...");
    if (coinbase.outputs.size() != kAlphaCoinbaseOutputs) {
        writeLine("[VALIDATION] [X] FAILED: Alpha must contain exactly 49 consensus metadata outputs.");
        return false;
    }
    int64_t sum = 0;
    for (size_t i = 0; i < coinbase.outputs.size(); ++i) {
        const int64_t amount = coinbase.outputs[i].amount;
        if (amount < 0 || !addInRange(sum, amount)) {
            writeLine("[VALIDATION] [X] FAILED: Negative amount or overflow in Alpha output #" + std::to_string(i) +
                      " (" + std::to_string(amount) + ")");
            return false;
        }
    }
    std::cerr << "[VALIDATION] \U0001F537 Alpha coinbase validation:\n"
              << "  Expected hardcore sum: " << inOrv(kAlphaCoinbaseSum) << " ORV (exact: " << kAlphaCoinbaseSum
              << " orvlings)\n"
              << "  Actual coinbase sum:  " << inOrv(sum) << " ORV (exact: " << sum << " orvlings)\n"
              << "  Difference: " << (sum - kAlphaCoinbaseSum) << " orvlings\n";
    if (sum != kAlphaCoinbaseSum) {
        writeLine("[VALIDATION] [X] FAILED: Alpha coinbase metadata does not match this consensus version.");
        return false;
    }
    writeLine("[VALIDATION] Alpha: Coinbase sum matches perfectly!");
    writeLine("[VALIDATION] Alpha: Hardcore validation passed!");
    return true;
}

std::optional<int64_t> collectFees(const Block& block, const UTXOSet& before) {
    return collectFees(block, UtxoOverlay(before));
}

std::optional<int64_t> collectFees(const Block& block, const UtxoOverlay& before) {
    FeeLedger ledger(before);
    int64_t fees = 0;
    for (const Transaction& tx : block.transactions) {
        if (tx.inputs.empty()) continue;
        const std::optional<int64_t> fee = applyForFee(tx, block.index, ledger);
        if (!fee || !addInRange(fees, *fee)) return std::nullopt;
    }
    return fees;
}

bool checkCoinbase(const Node& node, const Block& block, const Transaction& coinbase, UtxoOverlay& utxo) {
    const int64_t reward = node.getBlockReward(block.index);
    if (coinbase.outputs.empty() || coinbase.outputs.size() > kMaxCoinbaseOutputs) {
        writeLine("[VALIDATION] [X] FAILED: Invalid coinbase outputs.");
        return false;
    }
    const std::optional<int64_t> fees = collectFees(block, utxo);
    int64_t expected = reward;
    if (!fees || reward < 0 || !addInRange(expected, *fees)) return false;

    int64_t sum = 0;
    for (size_t i = 0; i < coinbase.outputs.size(); ++i) {
        const TransactionOutput& output = coinbase.outputs[i];
        if (output.amount < 1 || !ChainHelpers::isCanonicalLowerHex(output.receiverAddress, 40) ||
            !addInRange(sum, output.amount)) {
            writeLine("[VALIDATION] [X] FAILED: Invalid coinbase output.");
            return false;
        }
        utxo.put(UTXOPointer{coinbase.id, static_cast<int32_t>(i)},
                 UTXOInfo{output.amount, output.receiverAddress, block.index, true, false});
    }
    if (sum != expected) {
        std::cerr << "[VALIDATION] [X] FAILED: Coinbase amount mismatch.\n"
                  << "  Expected block reward: " << inOrv(reward) << " ORV\n"
                  << "  Collected fees: " << inOrv(*fees) << " ORV\n"
                  << "  Expected total: " << inOrv(expected) << " ORV\n"
                  << "  Got: " << inOrv(sum) << " ORV\n";
        return false;
    }
    return true;
}

namespace {

// An encoder refusal counts as a failed size check without a line of its own.
bool hasAllowedSize(const Node& node, const Transaction& tx) {
    uint64_t size = 0;
    try {
        size = node.calculateTransactionSize(tx);
    } catch (const std::exception&) {
        return false;
    }
    if (size < 1 || size > kMaxTransactionSize) {
        writeLine("[VALIDATION] [X] FAILED: Oversized transaction.");
        return false;
    }
    return true;
}

// Judges a transaction with inputs through transaction validation, which
// looks up nothing but its inputs: on a set holding just the entries the
// view has for them, so its verdict and lines are those it gives on the
// whole view. On success its spends and outputs go to the view.
bool applyTransaction(const Node& node, const Block& block, const Transaction& tx, UtxoOverlay& view,
                      TransactionChecks& checks) {
    UTXOSet touched;
    for (const TransactionInput& input : tx.inputs) {
        const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
        if (const UTXOInfo* found = view.find(outpoint)) touched.emplace(outpoint, *found);
    }
    if (!node.isTransactionValid(tx, touched, block.index, block.timestamp, &checks)) return false;
    for (const TransactionInput& input : tx.inputs) view.erase(UTXOPointer{input.previousTxId, input.outputIndex});
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
        const UTXOPointer outpoint{tx.id, static_cast<int32_t>(i)};
        view.put(outpoint, touched.at(outpoint));
    }
    return true;
}

bool checkTransactionList(const Node& node, const Block& block, UtxoOverlay& utxo, std::string* failedTxId,
                          TransactionChecks& checks) {
    if (block.transactions.empty()) {
        writeLine("[VALIDATION] [X] FAILED: Block has no transactions.");
        return false;
    }
    if (!block.transactions.front().inputs.empty()) {
        writeLine("[VALIDATION] [X] FAILED: First tx must be coinbase.");
        return false;
    }
    std::unordered_set<std::string> ids;
    bool coinbaseSeen = false;
    for (const Transaction& tx : block.transactions) {
        if (!ids.insert(tx.id).second) {
            writeLine("[VALIDATION] [X] FAILED: Duplicate tx id in block.");
            return false;
        }
        const std::string* madeAhead = checks.id(tx);
        if ((madeAhead != nullptr ? *madeAhead : tx.calculateId()) != tx.id) {
            writeLine("[VALIDATION] [X] FAILED: Tx id mismatch (tampered tx).");
            return false;
        }
        // tx.timestamp >= 1 is checked first, so the subtraction cannot wrap.
        if (!ChainHelpers::isCanonicalLowerHex(tx.id, 64) || tx.timestamp < 1 ||
            tx.timestamp - Block::HARDCORE_MAX_BLOCK_TIME_GAP > block.timestamp) {
            writeLine("[VALIDATION] [X] FAILED: Non-canonical transaction id or timestamp.");
            return false;
        }
        if (!hasAllowedSize(node, tx)) return false;

        if (tx.inputs.empty()) {
            if (coinbaseSeen) {
                writeLine("[VALIDATION] [X] FAILED: Multiple coinbase transactions.");
                return false;
            }
            coinbaseSeen = true;
            // The first transaction: judged on the map before anything else of the block.
            const bool valid = block.index == 0 ? checkAlphaCoinbase(tx) : checkCoinbase(node, block, tx, utxo);
            if (!valid) return false;
            continue;
        }
        if (!applyTransaction(node, block, tx, utxo, checks)) {
            if (failedTxId != nullptr) *failedTxId = tx.id;
            writeLine("[VALIDATION] [X] FAILED: Transaction " + tx.id.substr(0, 8) + " is invalid.");
            return false;
        }
    }
    writeLine("[VALIDATION] [OK] All transactions are valid.");
    return true;
}

bool checkStateRoot(const Block& block, const UtxoOverlay& utxo) {
    std::string root;
    try {
        root = utxo.root();
    } catch (const std::exception& e) {
        writeLine(std::string("[VALIDATION] [X] Cannot calculate UTXO state root: ") + e.what());
        return false;
    }
    if (root != block.stateRoot) {
        writeLine("[VALIDATION] [X] Post-block UTXO state root mismatch.");
        return false;
    }
    writeLine("[VALIDATION] [PARTY] Block " + std::to_string(block.index) + " is completely VALID.");
    return true;
}

}  // namespace

bool applyBlockTransactions(const Node& node, const Block& block, UtxoOverlay& view, std::string* failedTxId) {
    // The ids and the signatures depend on nothing the walk changes: the
    // pool makes them while the walk does its ordered work, and the walk
    // takes each where it would have made it. A batch import may have
    // started them already, before the block came here.
    std::optional<TransactionChecks> own;
    TransactionChecks* checks = ChecksStartedAhead::find(block.transactions);
    if (checks == nullptr) checks = &own.emplace(*node.signatureCheckPool, block.transactions);
    return checkTransactionList(node, block, view, failedTxId, *checks) && checkStateRoot(block, view);
}

bool applyBlockTransactions(const Node& node, const Block& block, UTXOSet& utxo, std::string* failedTxId) {
    UtxoOverlay view(utxo);
    const bool valid = applyBlockTransactions(node, block, view, failedTxId);
    view.applyTo(utxo);
    return valid;
}

}  // namespace BlockRules
