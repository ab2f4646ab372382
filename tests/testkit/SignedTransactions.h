// Real signed transactions for the chain-state tests, made with the wallet's
// own signing code: grouped witnesses, the coins they spend and the view that
// holds them. SPHINCS+ signing costs milliseconds, so the identities are
// restored once per test program and a test builds each fixture once. Any
// thread may sign at any time: the identities are made on first use and only
// read afterwards, and the silence kept around the wallet's lines is counted
// for the whole process under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/UTXO.h"
#include "consensus/Transaction.h"
#include "wallet/Wallet.h"

namespace orvane::testkit {

// Three fixed hybrid identities (0, 1, 2) restored from published BIP39 test
// mnemonics on first use and kept for the whole program.
[[nodiscard]] const Wallet& fixtureWallet(size_t which);

// One unspent output to spend: where it is, what the view records for it and
// which identity signs for it.
struct Coin {
    UTXOPointer outpoint;
    UTXOInfo info;
    const Wallet* signer = nullptr;
};

// A confirmed ordinary output of `amount` owned by identity `owner`, created
// at `height` by the transaction whose id is 64 copies of `idDigit`.
[[nodiscard]] Coin coinOf(size_t owner, char idDigit, int32_t index, int64_t amount, int32_t height);

struct SpendPlan {
    std::vector<Coin> coins;
    std::vector<TransactionOutput> outputs;
    int64_t timestamp = 1789400000;
    std::string message;
};

// Spends the coins with one grouped witness per distinct signer, in order of
// first appearance, pays the outputs, signs every witness and sets the id.
[[nodiscard]] Transaction signSpend(const SpendPlan& plan);

// Each plan signed as signSpend signs it, in order; the signatures are made
// on every core at once (a few thousand SPHINCS+ signatures take minutes on one).
[[nodiscard]] std::vector<Transaction> signSpends(const std::vector<SpendPlan>& plans);

// Signs every witness again and resets the id, after a test edited the body.
void resign(Transaction& tx, const std::vector<const Wallet*>& signers);

// Identity `which`'s ECDSA signature of `message`, for a witness that signs the wrong thing.
[[nodiscard]] std::string ecdsaSignatureOf(size_t which, const std::string& message);

// Sets the id to what the transaction's fields give.
void refreshId(Transaction& tx);

// A view that holds exactly the coins.
[[nodiscard]] UTXOSet viewOf(const std::vector<Coin>& coins);

// The lowercase address of identity `which`.
[[nodiscard]] const std::string& addressOf(size_t which);

}  // namespace orvane::testkit
