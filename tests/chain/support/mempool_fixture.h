// A chain state with a mempool base for the mempool tests: a stand-in tip
// at a fixed height over a UTXO set the test chooses (its state root
// matches the set), a recording network attached, a stand-in for block
// acceptance, and cheap unsigned transactions for filling the pool where a
// limit or a rule before the signature checks is what a test is about.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "node_fixture.h"
#include "testkit/RecordingNetwork.h"
#include "testkit/SignedTransactions.h"

namespace orvane::test {

inline constexpr int32_t kMempoolBaseHeight = 1000;

// A transaction with a correct id and one placeholder witness (no key, no
// signatures) that validation would refuse; for the mempool's own rules,
// which run before validation, it is as good as a signed one.
[[nodiscard]] Transaction cheapSpend(const std::vector<UTXOPointer>& inputs,
                                     const std::vector<TransactionOutput>& outputs, const std::string& message = "");

// `count` cheap transactions, each spending output 0 of the one before (the
// first spends `start`) and paying `amount` back to `owner` on output 0,
// which is change when `owner` owned `start`.
[[nodiscard]] std::vector<Transaction> cheapChain(const UTXOPointer& start, const std::string& owner, int count,
                                                  int64_t amount = 1000000);

// A cheap transaction of about 50 kB per input: `inputs` inputs (named by
// `tag`), each with its own placeholder witness carrying a full-length
// SPHINCS+ signature field. 211 of them pass the 10 MiB transaction limit.
[[nodiscard]] Transaction cheapBulky(int inputs, char tag);

// Alice (identity 0) pays bob (identity 1) 1000000 orvlings from `coin`
// and the rest less a fee of 1100000 back to herself on output 1 (change).
[[nodiscard]] Transaction signedPayment(const testkit::Coin& coin, const std::string& message = "");

// Puts transactions into the pool as admission would, without any check.
void stuffPool(Node& node, const std::vector<Transaction>& txs);

class MempoolFixture : public NodeFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Closes the node and opens a fresh one on the same store (an empty
    // mempool, an empty chain in memory), with the network attached again.
    void reopenNode();
    // Makes `set` the active UTXO set under a stand-in tip at `height`.
    void installBase(const UTXOSet& set, int32_t height = kMempoolBaseHeight);
    // What block acceptance does to the state admission reads: under
    // chainMutex and utxoMutex, saves a coinbase-only block on the tip,
    // applies it to the active set and makes it the tip.
    Block acceptBlockStandIn();

    // Admits the transaction; `log` gets what it wrote to stderr, without the
    // "[DEBUG addPendingTransaction]" line every attempt starts with.
    bool admit(const Transaction& tx, bool relayNow, std::string* log = nullptr);

    std::unique_ptr<Node> node;
    testkit::RecordingNetwork network;
};

}  // namespace orvane::test
