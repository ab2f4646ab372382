// A chain state over a seam chain whose coinbases pay identity 0, for the
// wallet view and payment tests: the chain is built once per program, written
// to the fixture's store and opened, with a recording network attached. Also
// the next block holding given transactions, and a wallet of identity 0's
// ECDSA key without SPHINCS+ keys, whose refusals cost no signature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mempool_fixture.h"
#include "testkit/ChainBuilder.h"
#include "wallet/Wallet.h"

namespace orvane::test {

// Blocks 0 .. height of the chain whose coinbases all pay identity 0; built
// once per program and height.
[[nodiscard]] const testkit::ChainBuilder& chainPayingAlice(int32_t height);

// An ECDSA-only wallet (66-character key, its own address) made from
// identity 0's ECDSA key: it selects coins but cannot sign a payment.
[[nodiscard]] const Wallet& ecdsaOnlyWallet();

class WalletChainFixture : public MempoolFixture {
protected:
    // Replaces the node with one opened on `blocks` (the last is the tip).
    void openOnChain(const std::vector<Block>& blocks);

    // The block after the node's tip, `spacing` seconds later, holding `txs`
    // after a coinbase to identity 0 that claims the reward and their fees
    // (`fees`), with its state root, mined.
    [[nodiscard]] Block nextBlockWith(const std::vector<Transaction>& txs, int64_t fees) const;

    // Pays with the node; `log` gets what it wrote to stderr.
    bool send(const Wallet& payer, const std::string& recipient, int64_t amount, int64_t fee,
              std::string* log = nullptr, std::vector<std::string>* progress = nullptr,
              const std::string& message = "");
};

}  // namespace orvane::test
