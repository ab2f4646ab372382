/*
 * Reads the golden records from JSON on first use and restores a wallet from each mnemonic,
 * keeping both lists for the rest of the run.
 */
#include "wallet_fixtures.h"

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace orvane::test {

const std::vector<GoldenWallet>& goldenWallets() {
    static const std::vector<GoldenWallet> wallets = [] {
        std::vector<GoldenWallet> result;
        const nlohmann::json data = readJson("wallet-golden.json");
        for (const auto& entry : data["cases"]) {
            result.push_back({entry["mnemonic"], entry["bip39_seed"], entry["private_key"], entry["public_key"],
                              entry["address"], entry["pq_public"]});
        }
        return result;
    }();
    return wallets;
}

Wallet goldenWallet(size_t index) {
    static std::vector<Wallet> restored;
    if (restored.empty()) {
        for (const GoldenWallet& golden : goldenWallets()) {
            Wallet wallet;
            wallet.loadFromMnemonic(golden.mnemonic);
            restored.push_back(wallet);
        }
    }
    // Returns a copy, so a test may change or overwrite its wallet without affecting later ones.
    // An index past the last record throws std::out_of_range.
    return restored.at(index);
}

}  // namespace orvane::test
