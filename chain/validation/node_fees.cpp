// The fee rules: the size estimate of a transaction not yet built, the
// minimum fee that validation enforces, the recommended rate and fee derived
// from the mempool, and the fee an existing transaction pays. The estimate
// and the minimum are pure; the recommendation takes mempoolMutex alone, so
// no caller may hold it; the fee of a transaction takes the three chain-state
// locks in order.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"
#include "chain/wallet_views/WalletViewBase.h"

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kFeePerStartedKilobyte = Block::MIN_TX_FEE_PER_KB;
// The largest size whose minimum fee is computed; any larger one costs kMaxInt64.
constexpr int64_t kLargestPricedSize = 461168601842738000;
constexpr double kEmptyPoolRate = 20.0;
constexpr double kMedianRateFactor = 1.2;

constexpr int64_t kBaseBytes = 338;
constexpr int64_t kBytesPerInput = 72;
constexpr int64_t kBytesPerOutput = 50;
constexpr int64_t kWitnessBytes = 50202;  // a transaction with inputs carries a witness
constexpr int kMaxEstimatedCount = 1000;

static_assert(kFeePerStartedKilobyte == 20000);
static_assert((kLargestPricedSize + 999) / 1000 <= kMaxInt64 / kFeePerStartedKilobyte);

int64_t minimumFeeOf(int64_t size) {
    if (size <= 0) return 0;
    if (size > kLargestPricedSize) return kMaxInt64;
    return (size / 1000 + (size % 1000 != 0 ? 1 : 0)) * kFeePerStartedKilobyte;
}

// a + b within int64 for non-negative operands; false when it would pass the top.
bool addWithin(int64_t& sum, int64_t amount) {
    if (sum > kMaxInt64 - amount) return false;
    sum += amount;
    return true;
}

void warnMissingInput(const TransactionInput& input) {
    std::cerr << "[WARN calculateTransactionFee] UTXO not found for input: " + input.previousTxId.substr(0, 8) +
                     "..." + std::to_string(input.outputIndex) + "\n";
}

}  // namespace

int64_t Node::estimateTransactionSize(int inputCount, int outputCount) const {
    if (inputCount < 0 || outputCount < 0 || inputCount > kMaxEstimatedCount || outputCount > kMaxEstimatedCount) {
        return 0;
    }
    return kBaseBytes + kBytesPerInput * inputCount + kBytesPerOutput * outputCount +
           (inputCount > 0 ? kWitnessBytes : 0);
}

int64_t Node::calculateMinimumFee(int64_t size) const { return minimumFeeOf(size); }

double Node::getRecommendedFeePerByte() const {
    const std::lock_guard lock(mempoolMutex);
    if (pendingTransactions.empty()) return kEmptyPoolRate;
    std::vector<double> rates;
    rates.reserve(pendingTransactions.size());
    for (const Transaction& tx : pendingTransactions) {
        // Every pooled transaction was encoded at admission, so the length
        // the encoder would write is its encoded size; no need to encode it again.
        const auto size = static_cast<int64_t>(tx.encodedSize());
        const int64_t priced = size > 0 ? size : 1;
        rates.push_back(static_cast<double>(minimumFeeOf(priced)) / static_cast<double>(priced));
    }
    // The element at n / 2: for an even count the upper of the two middle rates.
    const auto median = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
    std::nth_element(rates.begin(), median, rates.end());
    return kMedianRateFactor * *median;
}

int64_t Node::calculateRecommendedFee(int64_t size) const {
    const double rate = getRecommendedFeePerByte();
    if (size > kLargestPricedSize) return kMaxInt64;
    if (size <= 0) return 0;
    const double product = static_cast<double>(size) * rate;
    // 2^63 is exactly representable; anything at or above it does not fit.
    const int64_t proportional = product >= 9223372036854775808.0 ? kMaxInt64 : static_cast<int64_t>(product);
    return std::max(proportional, minimumFeeOf(size));
}

int64_t Node::calculateTransactionFee(const Transaction& tx) const {
    if (tx.inputs.empty()) return 0;

    const ChainUtxoMempoolLock chainState(*this);
    const WalletViewBase chosen = chooseWalletViewBase(*this);
    const UTXOSet& base = *chosen.set;
    const int32_t viewHeight = chosen.height + 1;
    const UTXOSet pooled = OrvaneChangePolicy::pendingOutputView(base, pendingTransactions, viewHeight);

    int64_t inputSum = 0;
    for (const TransactionInput& input : tx.inputs) {
        const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
        auto found = base.find(outpoint);
        if (found == base.end()) {
            found = pooled.find(outpoint);
            if (found == pooled.end()) {
                warnMissingInput(input);
                return 0;
            }
        }
        if (found->second.amount < 1 || !addWithin(inputSum, found->second.amount)) return 0;
    }

    int64_t outputSum = 0;
    for (const TransactionOutput& output : tx.outputs) {
        if (output.amount < 1 || !addWithin(outputSum, output.amount)) return 0;
    }
    if (inputSum < outputSum) {
        std::cerr << "[WARN calculateTransactionFee] Negative fee calculated for TX " + tx.id.substr(0, 8) +
                         "... (inputs: " + std::to_string(inputSum) + ", outputs: " + std::to_string(outputSum) +
                         ")\n";
        return 0;
    }
    return inputSum - outputSum;
}
