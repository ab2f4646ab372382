// The payment builder: a wallet, a recipient and an amount become a signed
// transaction in the mempool. Coins are collected under the chain-state
// locks; selection, building, signing and the checks run without them, and
// the admission's own re-check refuses a payment whose coins another thread
// spent meanwhile. One grouped hybrid witness authorises every input, so a
// payment signs once with each algorithm whatever its number of inputs.
// Secrets never pass through here: the wallet signs with its own wiped key
// copies, and only public keys, signatures and amounts reach the log.
#include <algorithm>
#include <cctype>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chain/ChainClock.h"
#include "chain/ChainHelpers.h"
#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/wallet_views/WalletViewBase.h"
#include "wallet/Wallet.h"

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kDustLimit = Block::MIN_OUTPUT_DUST;      // 100000 orvlings
constexpr int64_t kMinimumFee = Block::MIN_TX_FEE_PER_KB;   // 20000 orvlings
constexpr size_t kMaxInputs = Transaction::HARDCORE_MAX_TX_INPUTS;
// Progress is reported at every 50th input and at the one that reaches the target: a payment of
// 120 inputs reports at 50, 100 and 120.
constexpr size_t kSelectionReportStep = 50;
constexpr size_t kLargeTransactionInputs = 100;
constexpr size_t kReportedCandidates = 5;
constexpr size_t kAddressCharacters = 40;
constexpr size_t kSphincsSignatureBytes = Transaction::HARDCORE_MAX_PQ_SIG_LEN;

using Candidate = std::pair<UTXOPointer, UTXOInfo>;

// For display only. Sums and comparisons stay in int64_t, because a double cannot represent every
// integer above 2^53.
double toOrv(int64_t orvlings) { return static_cast<double>(orvlings) / static_cast<double>(Block::ONE_ORV); }

// An amount in ORV in the stream's default notation.
std::string orv(int64_t orvlings) {
    // The default notation keeps six significant digits, so 1.23456789 ORV prints as 1.23457;
    // orvFixed is for lines that need the exact decimals.
    std::ostringstream text;
    text << toOrv(orvlings);
    return text.str();
}

// An amount in ORV in fixed notation with `decimals` decimals.
std::string orvFixed(int64_t orvlings, int decimals = 9) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << toOrv(orvlings);
    return text.str();
}

// An empty callback is allowed and simply drops the text.
void report(const Node::ProgressCallback& progress, const std::string& text) {
    if (progress) progress(text);
}

// The newline is joined on first, so text and line end go out in one insertion.
void logLine(const std::string& line) { std::cerr << line + "\n"; }

// What the locked collection hands to the rest of the payment.
struct Collection {
    bool ready = false;  // false: refused, its line (if any) written
    std::vector<Candidate> candidates;
    int32_t baseHeight = -1;
    bool lightWallet = false;
    int64_t available = 0;
};

// Used only for the printed report; Node::isUtxoSpendable decides what may be spent. Coinbase is
// tested first, so its maturity applies whatever isChange says.
int confirmationsNeeded(const UTXOInfo& info) {
    if (info.isCoinbase) return Block::COINBASE_MATURITY;
    return info.isChange ? 0 : Block::REQUIRED_CONFIRMATIONS;
}

std::string insufficientFundsReport(const Collection& collection, int64_t amount, int64_t fee, int64_t needed) {
    std::string text = "[ERROR Node] Insufficient spendable funds. Available: " + orvFixed(collection.available) +
                       " ORV, needed: " + orvFixed(needed) + " ORV\n";
    text += "[DEBUG BALANCE MISMATCH]\n";
    text += "  Available amount (orvlings): " + std::to_string(collection.available) + "\n";
    text += "  Requested amount (orvlings): " + std::to_string(amount) + "\n";
    text += "  Fee (orvlings): " + std::to_string(fee) + "\n";
    text += "  Total needed (orvlings): " + std::to_string(needed) + "\n";
    text += "  Block::ONE_ORV constant: " + std::to_string(Block::ONE_ORV) + "\n";
    text += "  Number of spendable UTXOs: " + std::to_string(collection.candidates.size()) + "\n";
    text += "  Current blockchain height: " + std::to_string(collection.baseHeight) + "\n";
    text += "  First 5 spendable UTXOs:\n";
    const size_t shown = std::min(collection.candidates.size(), kReportedCandidates);
    for (size_t i = 0; i < shown; ++i) {
        const UTXOInfo& info = collection.candidates[i].second;
        // The block holding the output counts as the first confirmation: height 91 under base
        // height 100 gives 10. The widening to int64_t comes before the subtraction.
        const int64_t confirmations = static_cast<int64_t>(collection.baseHeight) - info.height + 1;
        text += "    [" + std::to_string(i) + "] Amount: " + orvFixed(info.amount) +
                " ORV, Confirmations: " + std::to_string(confirmations) + "/" +
                std::to_string(confirmationsNeeded(info)) + ", Coinbase: " + (info.isCoinbase ? "Yes" : "No") +
                ", Height: " + std::to_string(info.height) + "\n";
    }
    return text;
}

// Adds without passing the int64 range; the sum stops at its top.
int64_t saturatingAdd(int64_t sum, int64_t amount) { return sum > kMaxInt64 - amount ? kMaxInt64 : sum + amount; }

// Under chainMutex, utxoMutex and mempoolMutex: the payer's spendable outputs
// that no pooled transaction spends, confirmed ones first, then unconfirmed
// change; refuses when they do not cover `needed`.
Collection collectCandidates(const Node& node, const std::string& owner, int64_t amount, int64_t fee) {
    // Cannot overflow, since sendTransaction has already refused any amount above kMaxInt64 - fee.
    const int64_t needed = amount + fee;
    Collection collection;
    // Held until the function returns, because base.set refers to a set that is walked below and
    // pendingTransactions must match it throughout.
    const ChainUtxoMempoolLock chainState(node);
    const WalletViewBase base = chooseWalletViewBase(node);
    // A negative height means there is no state to spend from. The result is not ready, and no
    // line is written here.
    if (base.height < 0) return collection;
    collection.baseHeight = base.height;
    collection.lightWallet = base.lightWallet;

    // Outpoints already used as inputs in the mempool. Leaving them out keeps two pending payments
    // of one wallet from claiming the same coin.
    std::set<UTXOPointer> reserved;
    for (const Transaction& tx : node.pendingTransactions) {
        for (const TransactionInput& input : tx.inputs) reserved.insert({input.previousTxId, input.outputIndex});
    }
    for (const auto& [outpoint, info] : *base.set) {
        if (info.owner == owner && !reserved.contains(outpoint) && Node::isUtxoSpendable(info, base.height)) {
            collection.candidates.emplace_back(outpoint, info);
        }
    }
    // The outputs of pooled transactions, viewed as of the block after the base. This is what lets
    // a wallet spend its change before it is mined.
    const UTXOSet pooled = Node::buildPendingOutputView(*base.set, node.pendingTransactions, base.height + 1);
    for (const auto& [outpoint, info] : pooled) {
        // Outputs in the base set were handled by the loop above, and adding them again would
        // count their amounts twice. The reserved test drops change that a later pooled
        // transaction has already spent.
        if (base.set->contains(outpoint) || reserved.contains(outpoint)) continue;
        if (info.owner == owner && Node::isUtxoSpendable(info, base.height)) {
            collection.candidates.emplace_back(outpoint, info);
        }
    }
    // The sum covers all candidates, not only as many as one transaction can hold, so
    // selectCandidates can still fail after this check passes.
    for (const Candidate& candidate : collection.candidates) {
        collection.available = saturatingAdd(collection.available, candidate.second.amount);
    }
    if (collection.available < needed) {
        std::cerr << insufficientFundsReport(collection, amount, fee, needed);
        return collection;
    }
    collection.ready = true;
    return collection;
}

// Largest first: one output when it covers `needed` alone, else as many as
// it takes, at most the input limit. False (with its lines) when the limit
// stops the selection short.
bool selectCandidates(std::vector<Candidate>& candidates, int64_t needed, int64_t available,
                      const Node::ProgressCallback& progress, std::vector<Candidate>& selected) {
    report(progress, "Selecting UTXOs for transaction (5%)");
    // Sorts the caller's vector in place. Both the single-coin shortcut and the greedy loop rely
    // on this order.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.second.amount > b.second.amount; });
    logLine("[DEBUG] Target amount: " + orv(needed) + " ORV");
    logLine("[DEBUG] Available UTXOs: " + std::to_string(candidates.size()) + " (sorted largest-first)");
    logLine("[DEBUG] Available balance: " + orv(available) + " ORV");

    // front() needs a non-empty list. That holds because the collection was ready: the candidates
    // add up to at least `needed`, which is positive.
    if (candidates.front().second.amount >= needed) {
        selected.push_back(candidates.front());
        logLine("[UTXO Selection] [OK] Single UTXO covers amount: " + orv(candidates.front().second.amount) + " ORV");
        return true;
    }

    logLine("[UTXO Selection] Using multi-UTXO greedy (largest-first) - collecting all needed UTXOs");
    int64_t collected = 0;
    // Takes coins until the target is met: for a need of 100 and coins of 60, 30, 20 and 5 it
    // picks 60, 30 and 20, collects 110 and leaves the 5. The surplus of 10 is dealt with later as
    // change.
    for (const Candidate& candidate : candidates) {
        // Tested before the push, so the selection never holds more than kMaxInputs entries.
        if (selected.size() >= kMaxInputs) {
            logLine("[UTXO Selection] Reached HARDCORE_MAX_TX_INPUTS limit (" + std::to_string(kMaxInputs) +
                    " inputs). Stopping selection.");
            break;
        }
        selected.push_back(candidate);
        collected = saturatingAdd(collected, candidate.second.amount);
        if (selected.size() % kSelectionReportStep == 0 || collected >= needed) {
            logLine("[UTXO Selection] Selected " + std::to_string(selected.size()) + " UTXOs, collected: " +
                    orv(collected) + " ORV");
            report(progress, "Selecting UTXOs " + std::to_string(selected.size()) + ", collected: " +
                                 orvFixed(collected, 6) + " ORV...");
        }
        if (collected >= needed) {
            logLine("[UTXO Selection] [OK] Target reached with " + std::to_string(selected.size()) + " UTXOs");
            break;
        }
    }
    // Since the candidates together cover `needed`, it is the input limit that leads here. The
    // largest coins were taken first, so no other choice of kMaxInputs coins would reach the
    // target either.
    if (collected < needed) {
        logLine("[UTXO Selection] [X] INTERNAL ERROR: Need " + orv(needed) + " ORV but collected only " +
                orv(collected) + " ORV with " + std::to_string(selected.size()) + " inputs");
        logLine("[BUG] This should not happen if availableAmount check passed!");
        report(progress, "[X] Internal error in UTXO selection. Please report this bug.");
        return false;
    }
    if (selected.size() > kLargeTransactionInputs) {
        logLine("[INFO] Large transaction with " + std::to_string(selected.size()) + " inputs from mining rewards.");
        logLine("[TIP] Consider consolidating mining rewards periodically for faster transactions.");
    }
    return true;
}

// The witness key is the canonical hybrid key whose SPHINCS+ half is the
// wallet's own SPHINCS+ key.
bool hasCanonicalHybridKey(const Wallet& payer, const TransactionWitness& witness) {
    std::vector<uint8_t> pqKey;
    // The extraction must come first, as it fills pqKey for the comparison; && guarantees that
    // order.
    return ChainHelpers::extractCanonicalHybridKey(witness, pqKey) && pqKey == payer.getPQPublicKey();
}

void logOutputs(const Transaction& tx, size_t inputCount) {
    std::string text = "[DEBUG sendTransaction] Outputs: " + std::to_string(tx.outputs.size()) + "\n";
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
        text += "  > Out[" + std::to_string(i) + "] " + tx.outputs[i].receiverAddress.substr(0, 10) +
                "... : " + orvFixed(tx.outputs[i].amount) + " ORV\n";
    }
    text += std::string(56, '-') + "\n";
    text += "[DEBUG sendTransaction] Signing " + std::to_string(inputCount) +
            " compact inputs with one grouped hybrid witness...\n";
    std::cerr << text;
}

// Fills the witness's two signatures over the signing hash and checks both
// with the public verifiers; false with its line when either fails.
bool signGroupedWitness(const Wallet& payer, Transaction& tx, const Node::ProgressCallback& progress) {
    report(progress, "Creating grouped hybrid signature...");
    // Both algorithms sign this one hash, so every field it covers must be final before the call.
    const std::string signingHash = tx.serializeForSigning(0);
    // The caller must already have pushed the witness with its public key. The reference stays
    // valid because nothing below resizes the witnesses vector.
    TransactionWitness& witness = tx.witnesses[0];
    witness.ecdsaSignature = payer.signTransaction(signingHash);
    witness.pqSignature = payer.signMessagePQ(signingHash);
    if (witness.pqSignature.size() != kSphincsSignatureBytes) {
        logLine("[ERROR Node] Wallet produced a non-canonical SPHINCS+ signature size.");
        return false;
    }
    // The ECDSA check takes the whole hybrid key and the SPHINCS+ check the wallet's own key.
    // hasCanonicalHybridKey has established earlier that the two belong together.
    if (!Wallet::verifySignature(signingHash, witness.ecdsaSignature, witness.hybridPublicKey) ||
        !Wallet::verifySignaturePQ(signingHash, witness.pqSignature, payer.getPQPublicKey())) {
        logLine("[ERROR Node] Grouped hybrid signature self-check failed.");
        return false;
    }
    return true;
}

}  // namespace

// Works in stages, each returning false on failure: check the arguments, repair the chain state,
// collect and select coins, build, sign, validate, admit. The transaction stays a local until the
// last stage, so an earlier failure leaves nothing of it in the mempool.
bool Node::sendTransaction(const Wallet& payer, const std::string& recipient, int64_t amount, int64_t fee,
                           const ProgressCallback& progress, const std::string& message) {
    const std::string& ownAddress = payer.getAddress();
    if (ownAddress.empty()) return false;

    // The lower-case copy is what gets checked and paid, so a recipient in capitals is accepted.
    // The cast to unsigned char matters, since std::tolower is undefined for negative values other
    // than EOF.
    std::string payee = recipient;
    std::transform(payee.begin(), payee.end(), payee.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!ChainHelpers::isCanonicalLowerHex(payee, kAddressCharacters)) {
        logLine("[ERROR Node] Recipient must be a 40-character hex address.");
        return false;
    }
    // The overflow test subtracts instead of adding, so it cannot overflow itself. A fee of
    // kMaxInt64 always fails here, because the amount is at least 1.
    if (amount < 1 || fee < 0 || amount > kMaxInt64 - fee) {
        logLine("[ERROR Node] Bad amount/fee.");
        return false;
    }

    report(progress, "Verifying active blockchain state...");
    bool repaired = false;
    // Must precede the collection, so that coins are chosen from the repaired state and not from
    // one about to change.
    if (!repairActiveChainStateIfNeeded(&repaired)) {
        logLine("[TX STATE] Refusing to construct a transaction because the active chain state could not be repaired.");
        report(progress, "Blockchain state recovery failed. Transaction was not created.");
        return false;
    }
    if (repaired) {
        logLine("[TX STATE] Active state repaired before UTXO selection.");
        report(progress, "Blockchain state restored. Recalculating spendable balance...");
    }

    // The limit itself is accepted: 100000 orvlings pass, 99999 are refused. The same limit
    // decides below whether change becomes an output.
    if (amount < kDustLimit) {
        logLine("[ERROR Node] Amount too small (dust). Minimum: " + orv(kDustLimit) + " ORV");
        return false;
    }
    if (fee < kMinimumFee) {
        logLine("[ERROR Node] Fee too low. Minimum: " + orv(kMinimumFee) + " ORV");
        return false;
    }

    const int64_t needed = amount + fee;
    // The locks are released when this returns; everything after it works on the copies in
    // `collection`.
    Collection collection = collectCandidates(*this, ownAddress, amount, fee);
    if (!collection.ready) return false;

    std::vector<Candidate> selected;
    if (!selectCandidates(collection.candidates, needed, collection.available, progress, selected)) return false;

    report(progress, "Building transaction structure (10%)");
    Transaction tx;
    tx.timestamp = chainUnixTime();
    tx.message = message;
    int64_t inputsTotal = 0;
    for (const Candidate& candidate : selected) {
        tx.inputs.push_back({candidate.first.txid, candidate.first.outputIndex, 0});
        inputsTotal = saturatingAdd(inputsTotal, candidate.second.amount);
    }
    if (!payer.hasPQKeys()) {
        logLine("[ERROR Node] This network requires a hybrid wallet with SPHINCS+ keys. Transaction not created.");
        return false;
    }
    // The public key goes in before signing because signGroupedWitness checks the ECDSA signature
    // against it.
    TransactionWitness witness;
    witness.hybridPublicKey = payer.getPublicKey();
    if (!hasCanonicalHybridKey(payer, witness)) {
        logLine("[ERROR Node] Wallet does not contain the canonical hybrid public key required by Orvane v1.");
        return false;
    }
    tx.witnesses.push_back(std::move(witness));

    std::cerr << "\n[DEBUG sendTransaction] Preparing outputs\n  > Recipient: " + recipient + "\n  > Amount: " +
                     orvFixed(amount) + " ORV\n  > Fee:    " + orvFixed(fee) + " ORV\n  > Needed: " +
                     orvFixed(needed) + " ORV\n  > Inputs collected: " + orvFixed(inputsTotal) + " ORV\n";
    tx.outputs.emplace_back(amount, payee);
    // Change at the dust limit becomes a second output back to the payer. With inputs of 5000000
    // and a need of 4900000, the 100000 left over are returned; with a need of 4900001, the 99999
    // are not.
    const int64_t change = inputsTotal - needed;
    if (change < 0) {
        logLine("[ERROR Node] Negative change (should never happen).");
        return false;
    }
    if (change >= kDustLimit) {
        tx.outputs.emplace_back(change, ownAddress);
    } else if (change > 0) {
        // No output is added, so the remainder goes to the fee, which is the difference between
        // inputs and outputs: a fee of 20000 with 99999 left over pays 119999.
        logLine("[DUST FIX] Change " + std::to_string(change) + " orvlings is below dust limit (" +
                std::to_string(kDustLimit) + "). Adding to miner fee instead of creating unspendable output.");
    }
    logOutputs(tx, tx.inputs.size());

    if (!signGroupedWitness(payer, tx, progress)) return false;
    logLine("[DEBUG sendTransaction] One ECDSA + SPHINCS+ witness now authorizes all " +
            std::to_string(tx.inputs.size()) + " inputs.");
    // Computed after the last change to the transaction.
    tx.id = tx.calculateId();
    logLine("[DEBUG sendTransaction] Starting validation...");
    logLine("[DEBUG sendTransaction] TX ID: " + tx.id + " (" + std::to_string(tx.inputs.size()) + " inputs)");

    report(progress, "Performing full transaction validation...");
    // The view holds just the selected coins, which is enough because every input came from them.
    // Validation uses the height after the base, the earliest block that could include the
    // payment.
    UTXOSet view(selected.begin(), selected.end());
    if (!isTransactionValid(tx, view, collection.baseHeight + 1, chainUnixTime())) {
        logLine("[ERROR Node] Transaction failed validation before mempool.");
        return false;
    }
    logLine("[DEBUG sendTransaction] Transaction validation completed successfully.");
    if (collection.lightWallet) {
        logLine("[LIGHT WALLET] Transaction built from authenticated state at block #" +
                std::to_string(collection.baseHeight) + "; full peers will independently validate it before relay.");
    }

    if (!addPendingTransaction(tx, true)) {
        logLine("[ERROR Node] Transaction could not be inserted into the mempool.");
        return false;
    }
    return true;
}

// Chooses the fee and leaves the rest to the overload above. The quote is taken before that
// overload repairs the state and collects coins, so the final selection may differ from the quoted
// one. An exception from quoteWalletSpend passes to the caller.
bool Node::sendTransaction(const Wallet& payer, const std::string& recipient, int64_t amount,
                           FeePriority feePriority, const ProgressCallback& progress, const std::string& message) {
    // Bad arguments give a quote of 0 instead of an error here; the overload above then refuses
    // them by its own checks.
    const int64_t quoted =
        amount > 0 && !payer.getAddress().empty() ? quoteWalletSpend(payer.getAddress(), amount).fee : 0;
    int64_t fee = quoted;
    // HIGH doubles the quote, so 20000 becomes 40000, and other priorities pay it unchanged.
    // Doubling 2^62 would give 2^63, one past the int64_t range, so such quotes become kMaxInt64,
    // which the amount and fee check refuses.
    if (feePriority == FeePriority::HIGH) fee = quoted >= (int64_t{1} << 62) ? kMaxInt64 : 2 * quoted;
    logLine("[FEE PRIORITY] Quoted fee: " + orv(quoted) + " ORV");
    logLine("[FEE PRIORITY] Priority " + std::to_string(static_cast<int>(feePriority)) + ", final fee: " + orv(fee) +
            " ORV");
    return sendTransaction(payer, recipient, amount, fee, progress, message);
}
