// Node::isTransactionValid: the one judge of an ordinary transaction against
// a UTXO view, and the encoded size that the size and fee rules share. The
// cheap structural, lookup and ownership rules run before any signature is
// verified; each grouped witness is verified once however many inputs it
// authorises. Block validation makes the id and the signature checks ahead
// on the check pool; each is then taken where it would have been made here.
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "chain/ChainClock.h"
#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"
#include "chain/validation/TransactionChecks.h"
#include "common/ByteIO.h"
#include "wallet/Wallet.h"

namespace {

constexpr size_t kIdLength = Transaction::HARDCORE_MAX_TXID_LEN;
constexpr size_t kAddressLength = Transaction::HARDCORE_MAX_ADDRESS_LEN;
constexpr int64_t kMaxFutureSeconds = 7200;
constexpr uint64_t kMaxTransactionBytes = Block::MAX_TX_SIZE;
constexpr size_t kMaxEcdsaSignatureLength = Transaction::HARDCORE_MAX_ECDSA_SIG_LEN;
constexpr size_t kPqSignatureBytes = Transaction::HARDCORE_MAX_PQ_SIG_LEN;
constexpr int64_t kDustLimit = Block::MIN_OUTPUT_DUST;
constexpr int64_t kFeePerStartedKilobyte = Block::MIN_TX_FEE_PER_KB;
constexpr int64_t kMaxAmountSum = std::numeric_limits<int64_t>::max();

static_assert(kIdLength == 64 && kAddressLength == 40 && kMaxTransactionBytes == 10485760 &&
              kMaxEcdsaSignatureLength == 144 && kPqSignatureBytes == 49856 && kDustLimit == 100000 &&
              kFeePerStartedKilobyte == 20000);

// One refusal line, written whole so that lines of concurrent validations do not interleave.
bool refuse(const std::string& line) {
    std::cerr << line;
    return false;
}

bool isCanonicalEcdsaSignature(const std::string& signature) {
    return !signature.empty() && signature.size() <= kMaxEcdsaSignatureLength && signature.size() % 2 == 0 &&
           ChainHelpers::isCanonicalLowerHex(signature, signature.size());
}

// Per witness: the address it proves and its SPHINCS+ key, resolved once.
struct WitnessTable {
    std::vector<std::string> owners;
    std::vector<std::vector<uint8_t>> pqKeys;
    std::vector<bool> used;
};

// Structure, key form, uniqueness and address of every witness.
bool resolveWitnesses(const Transaction& tx, WitnessTable& table) {
    const size_t count = tx.witnesses.size();
    table.owners.resize(count);
    table.pqKeys.resize(count);
    table.used.assign(count, false);
    std::unordered_set<std::string> seenKeys;
    seenKeys.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const TransactionWitness& witness = tx.witnesses[i];
        if (!isCanonicalEcdsaSignature(witness.ecdsaSignature)) {
            return refuse("[REJECT Tx] Non-canonical ECDSA witness signature.\n");
        }
        if (witness.pqSignature.size() != kPqSignatureBytes ||
            !ChainHelpers::extractCanonicalHybridKey(witness, table.pqKeys[i])) {
            return refuse("[REJECT Tx] Non-canonical hybrid witness.\n");
        }
        if (!seenKeys.insert(witness.hybridPublicKey).second) {
            return refuse("[REJECT Tx] Duplicate owner in grouped witness table.\n");
        }
        try {
            table.owners[i] = Wallet::deriveAddress(witness.hybridPublicKey);
        } catch (const std::exception&) {
            return refuse("[REJECT Tx] Cannot derive grouped witness address.\n");
        }
    }
    return true;
}

// Every input exists once in the view, is spendable at `referenceHeight` and
// belongs to its witness's address; sums the spent amounts.
bool checkInputs(const Transaction& tx, const UTXOSet& view, int referenceHeight, WitnessTable& table,
                 int64_t& inputSum) {
    std::unordered_set<std::string> spent;
    spent.reserve(tx.inputs.size());
    for (const TransactionInput& input : tx.inputs) {
        if (!ChainHelpers::isCanonicalLowerHex(input.previousTxId, kIdLength)) {
            return refuse("[REJECT Tx] Non-canonical input reference.\n");
        }
        std::string outpointText = input.previousTxId + ":" + std::to_string(input.outputIndex);
        if (!spent.insert(outpointText).second) {
            return refuse("[ERROR] Duplicate input in transaction: " + outpointText + "\n");
        }
        const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
        const auto found = view.find(outpoint);
        if (found == view.end()) return refuse("[ERROR] Input UTXO not found: " + outpoint.toString() + "\n");
        const UTXOInfo& output = found->second;
        if (!OrvaneChangePolicy::isSpendable(output, referenceHeight, Block::REQUIRED_CONFIRMATIONS,
                                             Block::COINBASE_MATURITY)) {
            const int64_t confirmations = static_cast<int64_t>(referenceHeight) - output.height + 1;
            const int need = output.isCoinbase ? Block::COINBASE_MATURITY
                                               : (output.isChange ? 0 : Block::REQUIRED_CONFIRMATIONS);
            return refuse("[ERROR] Spending immature UTXO (coinbase=" + std::to_string(output.isCoinbase ? 1 : 0) +
                          ") conf=" + std::to_string(confirmations) + " need=" + std::to_string(need) + "\n");
        }
        if (table.owners[input.witnessIndex] != output.owner) {
            return refuse("[ERROR] Grouped witness does not match UTXO owner for " + outpoint.toString() + "\n");
        }
        table.used[input.witnessIndex] = true;
        if (output.amount < 1) return refuse("[ERROR] Spent output has non-positive amount.\n");
        if (inputSum > kMaxAmountSum - output.amount) return refuse("[ERROR] Input sum overflow.\n");
        inputSum += output.amount;
    }
    return true;
}

// A verdict made ahead on the check pool, with the lines its verification
// wrote, taken exactly where the inline verification below would run.
bool acceptVerdict(const WitnessVerdict& verdict) {
    std::cerr << verdict.ecdsaReport;
    if (!verdict.ecdsaValid) return refuse("[REJECT Tx] Invalid grouped ECDSA signature.\n");
    std::cerr << verdict.pqReport;
    if (!verdict.pqValid) return refuse("[REJECT Tx] Invalid grouped SPHINCS+ signature.\n");
    return true;
}

// Both signatures of every witness over its signing hash, ECDSA first;
// taken from `checks` (may be null) where it holds the witness's verdict.
bool verifyWitnesses(const Transaction& tx, const WitnessTable& table, TransactionChecks* checks) {
    for (size_t i = 0; i < tx.witnesses.size(); ++i) {
        if (!table.used[i]) return refuse("[REJECT Tx] Unused grouped witness.\n");
        if (const WitnessVerdict* verdict = checks != nullptr ? checks->verdict(tx, i) : nullptr) {
            if (!acceptVerdict(*verdict)) return false;
            continue;
        }
        const TransactionWitness& witness = tx.witnesses[i];
        const std::string signingHash = tx.serializeForSigning(static_cast<int>(i));
        if (!Wallet::verifySignature(signingHash, witness.ecdsaSignature, witness.hybridPublicKey)) {
            return refuse("[REJECT Tx] Invalid grouped ECDSA signature.\n");
        }
        if (!Wallet::verifySignaturePQ(signingHash, witness.pqSignature, table.pqKeys[i])) {
            return refuse("[REJECT Tx] Invalid grouped SPHINCS+ signature.\n");
        }
    }
    return true;
}

bool checkOutputs(const Transaction& tx, int64_t& outputSum) {
    if (tx.outputs.empty()) return refuse("[REJECT Tx] Transaction has no outputs.\n");
    for (const TransactionOutput& output : tx.outputs) {
        if (output.amount < 1) return refuse("[REJECT Tx] Transaction has non-positive output amount.\n");
        if (!ChainHelpers::isCanonicalLowerHex(output.receiverAddress, kAddressLength)) {
            return refuse("[REJECT Tx] Output address must be 40 lowercase hex characters.\n");
        }
        if (output.amount < kDustLimit) return refuse("[REJECT Tx] Dust output.\n");
        if (outputSum > kMaxAmountSum - output.amount) return refuse("[REJECT Tx] Output sum overflow.\n");
        outputSum += output.amount;
    }
    return true;
}

// Spent outputs leave the view; new outputs enter it at `creationHeight`,
// flagged as change when they pay the single owner of all inputs.
void applyToView(const Transaction& tx, UTXOSet& view, int creationHeight) {
    const std::string changeOwner = OrvaneChangePolicy::deriveOwner(tx, view, nullptr);
    for (const TransactionInput& input : tx.inputs) view.erase(UTXOPointer{input.previousTxId, input.outputIndex});
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
        const TransactionOutput& output = tx.outputs[i];
        view[UTXOPointer{tx.id, static_cast<int32_t>(i)}] =
            UTXOInfo{output.amount, output.receiverAddress, creationHeight, false,
                     !changeOwner.empty() && output.receiverAddress == changeOwner};
    }
}

}  // namespace

uint64_t Node::calculateTransactionSize(const Transaction& tx) const {
    orvane::ByteWriter encoding(tx.encodedSize());
    tx.serialize(encoding);
    return encoding.bytes().size();
}

bool Node::isTransactionValid(const Transaction& tx, std::map<UTXOPointer, UTXOInfo>& view, int height,
                              int64_t now) const {
    return isTransactionValid(tx, view, height, now, nullptr);
}

bool Node::isTransactionValid(const Transaction& tx, std::map<UTXOPointer, UTXOInfo>& view, int height, int64_t now,
                              TransactionChecks* checks) const {
    if (tx.inputs.empty()) return true;  // coinbase rules belong to block validation

    const std::string* madeAhead = checks != nullptr ? checks->id(tx) : nullptr;
    if (tx.id != (madeAhead != nullptr ? *madeAhead : tx.calculateId())) {
        return refuse("[ERROR] Transaction ID mismatch (tampered tx).\n");
    }
    if (!ChainHelpers::isCanonicalLowerHex(tx.id, kIdLength)) {
        return refuse("[REJECT Tx] Transaction ID is not canonical lowercase hex.\n");
    }

    const int64_t referenceTime = now >= 1 ? now : chainUnixTime();
    // timestamp - 7200 cannot underflow once timestamp >= 1, unlike T + 7200 near the top of int64.
    if (tx.timestamp < 1 || referenceTime < 1 || tx.timestamp - kMaxFutureSeconds > referenceTime) {
        return refuse("[REJECT Tx] Invalid or excessively future transaction timestamp.\n");
    }

    uint64_t size = 0;
    try {
        size = calculateTransactionSize(tx);
    } catch (const std::exception& error) {
        return refuse(std::string("[REJECT Tx] Cannot serialize transaction: ") + error.what() + "\n");
    }
    if (size == 0 || size > kMaxTransactionBytes) {
        return refuse("[REJECT Tx] Serialized transaction size " + std::to_string(size) +
                      " exceeds consensus limit.\n");
    }

    const int referenceHeight = height >= 0 ? height - 1 : getLastBlock().index;
    const int creationHeight = height >= 0 ? height : referenceHeight + 1;

    if (tx.witnesses.empty() || tx.witnesses.size() > tx.inputs.size()) {
        return refuse("[REJECT Tx] Invalid grouped witness table size.\n");
    }
    WitnessTable witnesses;
    if (!resolveWitnesses(tx, witnesses)) return false;
    int64_t inputSum = 0;
    if (!checkInputs(tx, view, referenceHeight, witnesses, inputSum)) return false;
    if (!verifyWitnesses(tx, witnesses, checks)) return false;
    std::cerr << "[VALIDATION] " + std::to_string(tx.inputs.size()) + " inputs authorized by " +
                     std::to_string(tx.witnesses.size()) + " grouped hybrid witness(es).\n";

    int64_t outputSum = 0;
    if (!checkOutputs(tx, outputSum)) return false;
    if (inputSum < outputSum) {
        return refuse("[REJECT Tx] Insufficient funds. Input sum: " + std::to_string(inputSum) +
                      ", Output sum: " + std::to_string(outputSum) + "\n");
    }
    const int64_t fee = inputSum - outputSum;
    // size <= 10 MiB here, so the product cannot overflow.
    const auto minimumFee = static_cast<int64_t>((size + 999) / 1000) * kFeePerStartedKilobyte;
    if (fee < minimumFee) {
        return refuse("[REJECT Tx] Fee below serialized-size minimum (" + std::to_string(fee) + " < " +
                      std::to_string(minimumFee) + ").\n");
    }
    std::ostringstream accepted;
    accepted << "[ACCEPT Tx] Transaction fee accepted: " << fee << " orvlings (" << static_cast<double>(fee) / 1e9
             << " ORV)\n";
    std::cerr << accepted.str();

    applyToView(tx, view, creationHeight);
    return true;
}
