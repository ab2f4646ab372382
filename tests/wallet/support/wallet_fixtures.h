// Shared fixtures of the wallet tests: the golden restorations computed
// outside the node (tests/data/wallet-golden.json, made by
// tests/wallet/make_golden_wallets.py), wallets restored from them once per
// test program, and a capture of standard error around one call.
#pragma once

#include <string>
#include <vector>

#include "wallet/Wallet.h"

namespace orvane::test {

struct GoldenWallet {
    std::string mnemonic;
    std::string bip39Seed;  // hex
    std::string privateKey;
    std::string publicKey;
    std::string address;
    std::string pqPublic;   // hex
};

[[nodiscard]] const std::vector<GoldenWallet>& goldenWallets();

// The wallet restored from golden case `index`, restored once and copied.
[[nodiscard]] Wallet goldenWallet(size_t index = 0);

}  // namespace orvane::test
