#include "testkit/SignedTransactions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <stdexcept>
#include <thread>

namespace orvane::testkit {
namespace {

constexpr std::array<const char*, 3> kMnemonics = {
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
    "legal winner thank year wave sausage worth useful legal winner thank yellow",
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
};

// Keeps the wallet's progress lines out of the test output while any thread
// signs. std::cout and std::cerr belong to the whole process, so the silence
// does too: the first holder points both at one buffer that drops everything
// and the last one puts back what the first found. Swapping per holder, with
// a buffer of the holder's own, cannot work across threads: holders end in
// any order, so one would put back another's buffer after that one is gone,
// and every later line would be written into a dead thread's stack.
class Quiet {
public:
    Quiet() {
        Silence& silence = process();
        const std::lock_guard lock(silence.mutex);
        if (silence.holders++ == 0) {
            silence.out = std::cout.rdbuf(&silence.sink);
            silence.err = std::cerr.rdbuf(&silence.sink);
        }
    }
    ~Quiet() {
        Silence& silence = process();
        const std::lock_guard lock(silence.mutex);
        if (--silence.holders == 0) {
            std::cout.rdbuf(silence.out);
            std::cerr.rdbuf(silence.err);
        }
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    // Swallows everything without a state of its own, so any number of
    // threads may write to it at once.
    class NullBuffer final : public std::streambuf {
    protected:
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    };

    struct Silence {
        std::mutex mutex;
        int holders = 0;                // guarded by mutex
        std::streambuf* out = nullptr;  // guarded by mutex: std::cout's buffer before the first holder
        std::streambuf* err = nullptr;  // guarded by mutex: std::cerr's buffer before the first holder
        NullBuffer sink;                // outlives every holder: a late writer still finds it
    };

    static Silence& process() {
        static Silence silence;
        return silence;
    }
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

std::vector<Transaction> signSpends(const std::vector<SpendPlan>& plans) {
    std::vector<Transaction> signedSpends(plans.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> signers;
    for (unsigned t = 0; t < std::max(std::thread::hardware_concurrency(), 1u); ++t) {
        signers.emplace_back([&] {
            for (size_t i = next++; i < plans.size(); i = next++) signedSpends[i] = signSpend(plans[i]);
        });
    }
    for (std::thread& signer : signers) signer.join();
    return signedSpends;
}

UTXOSet viewOf(const std::vector<Coin>& coins) {
    UTXOSet view;
    for (const Coin& coin : coins) view[coin.outpoint] = coin.info;
    return view;
}

}  // namespace orvane::testkit
