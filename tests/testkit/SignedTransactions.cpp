#include "testkit/SignedTransactions.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace orvane::testkit {
namespace {

constexpr std::array<const char*, 3> kMnemonics = {
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
    "legal winner thank year wave sausage worth useful legal winner thank yellow",
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
};

// Keeps the wallet's progress lines out of the test output.
class Quiet {
public:
    Quiet() : out_(std::cout.rdbuf(sink_.rdbuf())), err_(std::cerr.rdbuf(sink_.rdbuf())) {}
    ~Quiet() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    std::ostringstream sink_;
    std::streambuf* out_;
    std::streambuf* err_;
};

// The witness layout of a plan: each distinct signer in order of first appearance.
Transaction draft(const SpendPlan& plan, std::vector<const Wallet*>& signers) {
    Transaction tx;
    tx.timestamp = plan.timestamp;
    tx.message = plan.message;
    tx.outputs = plan.outputs;
    for (const Coin& coin : plan.coins) {
        auto found = std::find(signers.begin(), signers.end(), coin.signer);
        if (found == signers.end()) {
            signers.push_back(coin.signer);
            found = signers.end() - 1;
        }
        tx.inputs.push_back({coin.outpoint.txid, coin.outpoint.outputIndex,
                             static_cast<uint16_t>(found - signers.begin())});
    }
    for (const Wallet* signer : signers) {
        TransactionWitness witness;
        witness.hybridPublicKey = signer->getPublicKey();
        tx.witnesses.push_back(std::move(witness));
    }
    return tx;
}

}  // namespace

const Wallet& fixtureWallet(size_t which) {
    static const std::array<Wallet, kMnemonics.size()> wallets = [] {
        Quiet quiet;
        std::array<Wallet, kMnemonics.size()> restored;
        for (size_t i = 0; i < restored.size(); ++i) restored[i].loadFromMnemonic(kMnemonics[i]);
        return restored;
    }();
    return wallets.at(which);
}

const std::string& addressOf(size_t which) { return fixtureWallet(which).getAddress(); }

Coin coinOf(size_t owner, char idDigit, int32_t index, int64_t amount, int32_t height) {
    const Wallet& signer = fixtureWallet(owner);
    return Coin{UTXOPointer{std::string(64, idDigit), index},
                UTXOInfo{amount, signer.getAddress(), height, false, false},
                &signer};
}

std::string ecdsaSignatureOf(size_t which, const std::string& message) {
    const Wallet& signer = fixtureWallet(which);
    Quiet quiet;
    return signer.signTransaction(message);
}

void refreshId(Transaction& tx) { tx.id = tx.calculateId(); }

void resign(Transaction& tx, const std::vector<const Wallet*>& signers) {
    if (signers.size() != tx.witnesses.size()) throw std::invalid_argument("one signer per witness");
    Quiet quiet;
    for (size_t i = 0; i < signers.size(); ++i) {
        const std::string signingHash = tx.serializeForSigning(static_cast<int>(i));
        tx.witnesses[i].ecdsaSignature = signers[i]->signTransaction(signingHash);
        tx.witnesses[i].pqSignature = signers[i]->signMessagePQ(signingHash);
        if (tx.witnesses[i].pqSignature.empty()) throw std::runtime_error("SPHINCS+ signing failed");
    }
    refreshId(tx);
}

Transaction signSpend(const SpendPlan& plan) {
    std::vector<const Wallet*> signers;
    Transaction tx = draft(plan, signers);
    resign(tx, signers);
    return tx;
}

UTXOSet viewOf(const std::vector<Coin>& coins) {
    UTXOSet view;
    for (const Coin& coin : coins) view[coin.outpoint] = coin.info;
    return view;
}

}  // namespace orvane::testkit
