/*
 * Turns coinbases of a built chain into many small coins of identity 0 and plans one spend for
 * each, reading every coin from the chain's UTXO set, so the splits must be appended before their
 * outputs can be planned.
 */
#include "testkit/CoinSplits.h"

#include <string>

namespace orvane::testkit {

Transaction splitCoinbase(const ChainBuilder& chain, int32_t height, int parts, int64_t fee) {
    const Transaction& coinbase = chain.blocks()[height].transactions.front();
    // Only output 0 is split; the lookup below throws if it is already spent.
    const UTXOPointer outpoint{coinbase.id, 0};
    const Coin coin{outpoint, chain.utxoSet().at(outpoint), &fixtureWallet(0)};
    // With 10000000000, a fee of 1000 and 7 parts, each share is 1428571285 and the miner gets
    // 1005.
    const int64_t share = (coin.info.amount - fee) / parts;
    return signSpend({.coins = {coin},
                      .outputs = std::vector<TransactionOutput>(parts, TransactionOutput{share, addressOf(0)}),
                      .timestamp = chain.tip().timestamp,
                      .message = "split " + std::to_string(height)});
}

std::vector<SpendPlan> oneCoinSpends(const ChainBuilder& chain, const std::vector<Transaction>& splits, size_t count,
                                     int64_t fee) {
    const std::string owner = addressOf(0);
    std::vector<SpendPlan> plans;
    for (const Transaction& split : splits) {
        // Stops at `count` across all splits; fewer plans result when the outputs run out.
        for (size_t i = 0; i < split.outputs.size() && plans.size() < count; ++i) {
            const UTXOPointer outpoint{split.id, static_cast<int32_t>(i)};
            const Coin coin{outpoint, chain.utxoSet().at(outpoint), &fixtureWallet(0)};
            plans.push_back({.coins = {coin},
                             .outputs = {{coin.info.amount - fee, owner}},
                             .timestamp = chain.tip().timestamp,
                             .message = "spend " + std::to_string(plans.size())});
        }
    }
    return plans;
}

}  // namespace orvane::testkit
