// The change policy as the chain state exposes it, and the balance views of
// an address built on it: the spendable balance of every owner, the balance
// of one address split by state, and what the mempool spends from and pays
// to one address. Mempool outputs enter the views at the base height + 1, so
// unconfirmed change counts as available and anything else as locked.
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "chain/ChainHelpers.h"
#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"
#include "chain/wallet_views/WalletViewBase.h"

namespace {

// Answers balance queries by reading the chain state under one lock object, so the base set and,
// where it is used, the pool come from the same moment. The wallet view base supplies the
// confirmed outputs and the height to judge them at. The two single-address views lay the pool
// over that base: they add pooled outputs, drop outpoints the pool spends, and take pending
// figures from the difference between sums before and after. The three short forwarding methods
// keep the spendability and change rules in one policy, so these views and other callers cannot
// drift apart.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// The outpoints that the inputs of the pooled transactions spend.
std::set<UTXOPointer> outpointsSpentBy(const std::vector<Transaction>& pool) {
    // A set, so an outpoint named by several pooled inputs is recorded once.
    std::set<UTXOPointer> spent;
    for (const Transaction& tx : pool) {
        for (const TransactionInput& input : tx.inputs) spent.insert({input.previousTxId, input.outputIndex});
    }
    return spent;
}

// Adds a non-negative amount unless the sum would pass the int64 range.
void addUnlessOverflow(int64_t& sum, int64_t amount) {
    // The sign test comes first because subtracting a negative amount from the maximum would
    // itself overflow. An amount that does not fit is dropped whole, not clamped: with the sum 5
    // below the maximum, 10 is skipped but a later 5 is still added.
    if (amount >= 0 && sum <= kMaxInt64 - amount) sum += amount;
}

std::string orvText(int64_t orvlings) {
    std::ostringstream text;
    text << static_cast<double>(orvlings) / static_cast<double>(Block::ONE_ORV);
    return text.str();
}

}  // namespace

bool Node::isUtxoSpendable(const UTXOInfo& info, int height) {
    return OrvaneChangePolicy::isSpendable(info, height, Block::REQUIRED_CONFIRMATIONS, Block::COINBASE_MATURITY);
}

std::string Node::deriveChangeOwner(const Transaction& tx, const UTXOSet& base, const UTXOSet* pending) {
    return OrvaneChangePolicy::deriveOwner(tx, base, pending);
}

UTXOSet Node::buildPendingOutputView(const UTXOSet& base, const std::vector<Transaction>& pending, int height) {
    return OrvaneChangePolicy::pendingOutputView(base, pending, height);
}

std::map<std::string, int64_t> Node::calculateBalances() const {
    const ChainUtxoLock chainState(*this);
    const WalletViewBase base = chooseWalletViewBase(*this);
    std::map<std::string, int64_t> balances;
    if (base.height < 0) return balances;
    for (const auto& [outpoint, info] : *base.set) {
        // Map entries are created only here, so an owner whose outputs are all still locked is
        // absent from the result instead of listed with zero.
        if (isUtxoSpendable(info, base.height)) addUnlessOverflow(balances[info.owner], info.amount);
    }
    return balances;
}

DetailedBalance Node::getDetailedBalanceFor(const std::string& address) const {
    DetailedBalance balance;
    if (address.empty()) return balance;

    const ChainUtxoMempoolLock chainState(*this);
    const WalletViewBase base = chooseWalletViewBase(*this);
    if (base.height < 0) return balance;

    const UTXOSet pooled = buildPendingOutputView(*base.set, pendingTransactions, base.height + 1);
    const std::set<UTXOPointer> spent = outpointsSpentBy(pendingTransactions);

    const auto count = [&](const UTXOInfo& info) {
        addUnlessOverflow(balance.total, info.amount);
        // Judged at the base height, while pooled outputs were entered one higher: with a base at
        // 100 and an output at 101, confirmations are 100 - 101 + 1 = 0, which is enough only for
        // change.
        if (isUtxoSpendable(info, base.height)) {
            addUnlessOverflow(balance.available, info.amount);
            ++balance.availableCount;
        } else {
            addUnlessOverflow(balance.locked, info.amount);
        }
    };

    int64_t confirmed = 0;
    for (const auto& [outpoint, info] : *base.set) {
        if (info.owner != address || info.height < 0) continue;
        addUnlessOverflow(confirmed, info.amount);
        // The confirmed sum takes the output even when the pool spends it, but the total does not;
        // that gap is what the pending figure measures.
        if (!spent.contains(outpoint)) count(info);
    }
    for (const auto& [outpoint, info] : pooled) {
        // In a chain of pooled transactions, an intermediate output is already spent and must not
        // count. One that is also in the base was handled by the loop above and would be counted
        // twice.
        if (spent.contains(outpoint) || base.set->contains(outpoint)) continue;
        if (info.owner != address || info.amount <= 0) continue;
        count(info);
    }
    // Net decrease, never negative: spending a confirmed 100 with 30 returned as change leaves a
    // total of 30 and pending 70. If the pool brings in more than it takes, this is 0.
    balance.pending = confirmed > balance.total ? confirmed - balance.total : 0;

    std::cerr << "[DEBUG DetailedBalance] Address: " + address.substr(0, 10) + "...\n" +
                     "[DEBUG DetailedBalance] Available: " + orvText(balance.available) + " ORV\n" +
                     "[DEBUG DetailedBalance] Pending: " + orvText(balance.pending) + " ORV\n" +
                     "[DEBUG DetailedBalance] Locked: " + orvText(balance.locked) + " ORV\n" +
                     "[DEBUG DetailedBalance] Total: " + orvText(balance.total) + " ORV\n";
    return balance;
}

Node::MempoolAddressState Node::getMempoolAddressStateFor(const std::string& address) const {
    MempoolAddressState state;
    // A malformed address returns the default state before any lock is taken.
    if (!ChainHelpers::isCanonicalLowerHex(address, 40)) return state;

    const ChainUtxoMempoolLock chainState(*this);
    const WalletViewBase base = chooseWalletViewBase(*this);
    state.height = base.height;
    state.tipHash = base.hash;

    int64_t everOwned = 0;  // the address's base outputs, spent by the mempool or not
    for (const auto& [outpoint, info] : *base.set) {
        if (info.owner == address && info.amount > 0) addUnlessOverflow(everOwned, info.amount);
    }

    const UTXOSet pooled = buildPendingOutputView(*base.set, pendingTransactions, base.height + 1);
    std::set<UTXOPointer> spent;
    for (const Transaction& tx : pendingTransactions) {
        for (const TransactionInput& input : tx.inputs) {
            const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
            spent.insert(outpoint);
            const auto found = base.set->find(outpoint);
            // Only outpoints found in the base are reported, in pool order; spends of pooled
            // outputs still enter the spent set, which the loops below rely on.
            if (found != base.set->end() && found->second.owner == address) state.spentOutpoints.push_back(outpoint);
        }
    }

    int64_t stillOwned = 0;
    for (const auto& [outpoint, info] : *base.set) {
        if (info.owner == address && !spent.contains(outpoint)) addUnlessOverflow(stillOwned, info.amount);
    }
    for (const auto& [outpoint, info] : pooled) {
        if (spent.contains(outpoint) || base.set->contains(outpoint)) continue;
        if (info.owner != address || info.amount <= 0) continue;
        // Change returning to the address counts as incoming too, so incoming and outgoing are not
        // independent: spending 100 with 30 back gives incoming 30 and outgoing 70.
        addUnlessOverflow(state.pendingIncoming, info.amount);
        addUnlessOverflow(stillOwned, info.amount);
        state.unconfirmedOutputs.push_back(
            {outpoint.txid, static_cast<uint32_t>(outpoint.outputIndex), info.amount, info.isChange});
    }
    state.pendingOutgoing = stillOwned < everOwned ? everOwned - stillOwned : 0;
    return state;
}
