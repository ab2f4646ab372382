// The spend quote: which of an address's spendable outputs a payment would
// take (largest first, at most 1000), what it would cost, whether it can be
// paid at all and the most the address could send. The quote works on its
// own copy of the mempool, taken before the chain and UTXO locks, so it never
// holds mempoolMutex together with them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/wallet_views/WalletViewBase.h"

namespace {

constexpr size_t kMaxQuotedInputs = 1000;
constexpr int64_t kFirstInputSize = 50712;  // one input, a payment and a change output
constexpr int64_t kBytesPerFurtherInput = 72;
constexpr int64_t kDustLimit = Block::MIN_OUTPUT_DUST;

// The fee of a spend with `inputs` inputs at `rate` orvlings per byte: the
// rate's fee, never below the minimum fee of the size.
int64_t quotedFee(const Node& node, size_t inputs, double rate) {
    const int64_t size = kFirstInputSize + kBytesPerFurtherInput * (static_cast<int64_t>(inputs) - 1);
    const auto proportional = static_cast<int64_t>(std::floor(static_cast<double>(size) * rate));
    return std::max(proportional, node.calculateMinimumFee(size));
}

}  // namespace

WalletSpendQuote Node::quoteWalletSpend(const std::string& address, int64_t amount) const {
    WalletSpendQuote quote;
    if (amount < 0 || address.empty()) return quote;

    const std::vector<Transaction> pool = getPendingTransactions();
    const double rate = getRecommendedFeePerByte();

    std::vector<int64_t> amounts;
    {
        const ChainUtxoLock chainState(*this);
        const WalletViewBase base = chooseWalletViewBase(*this);
        if (base.height < 0) return quote;

        const UTXOSet pooled = buildPendingOutputView(*base.set, pool, base.height + 1);
        std::set<UTXOPointer> spent;
        for (const Transaction& tx : pool) {
            for (const TransactionInput& input : tx.inputs) spent.insert({input.previousTxId, input.outputIndex});
        }
        for (const auto& [outpoint, info] : *base.set) {
            if (!spent.contains(outpoint) && info.owner == address && isUtxoSpendable(info, base.height)) {
                amounts.push_back(info.amount);
            }
        }
        for (const auto& [outpoint, info] : pooled) {
            if (base.set->contains(outpoint) || spent.contains(outpoint)) continue;
            if (info.owner == address && isUtxoSpendable(info, base.height)) amounts.push_back(info.amount);
        }
    }
    // Nothing to spend quotes nothing: there is no transaction whose fee could be named.
    if (amounts.empty()) return quote;

    std::sort(amounts.begin(), amounts.end(), std::greater<>());
    quote.spendableCount = amounts.size();
    for (const int64_t each : amounts) {
        if (each <= 0 || each > Block::MAX_SUPPLY - quote.spendableTotal) {
            throw std::runtime_error("Invalid spendable wallet total.");
        }
        quote.spendableTotal += each;
    }

    const size_t walked = std::min(amounts.size(), kMaxQuotedInputs);
    int64_t collected = 0;
    for (size_t n = 1; n <= walked; ++n) {
        collected += amounts[n - 1];
        const int64_t fee = quotedFee(*this, n, rate);
        if (collected >= fee) quote.maxSendable = std::max(quote.maxSendable, collected - fee);
        if (!quote.feasible && amount > 0 && collected >= amount && collected - amount >= fee) {
            quote.feasible = true;
            quote.inputCount = static_cast<int64_t>(n);
            const int64_t change = collected - amount - fee;
            quote.fee = change >= 1 && change < kDustLimit ? collected - amount : fee;
        }
    }
    if (!quote.feasible) {
        quote.inputCount = static_cast<int64_t>(walked);
        quote.fee = quotedFee(*this, walked, rate);
    }
    return quote;
}

int64_t Node::estimateFeeForAmount(const std::string& address, int64_t amount) const {
    if (amount <= 0 || address.empty()) return 0;
    return quoteWalletSpend(address, amount).fee;
}
