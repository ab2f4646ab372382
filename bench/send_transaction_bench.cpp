// The cost of building a payment with Node::sendTransaction (state check,
// coin selection, one grouped hybrid witness, the self-check, the full
// validation and the admission with relay) for 1 and for 50 inputs, beside
// the one SPHINCS+ signature every payment must make and the hybrid pair
// (SPHINCS+ and ECDSA) it signs. Whatever the number of inputs, a payment
// signs once with each algorithm, so both should stay close to its signing
// (the goal: within 1.3 times); the rest is mostly the three checks of both
// signatures (self-check, validation, admission).
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/ChainNetwork.h"
#include "chain/Node.h"
#include "wallet/Wallet.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;

constexpr int32_t kTipHeight = 1000;
constexpr int64_t kOrv = Block::ONE_ORV;
constexpr int64_t kFee = 2000000;  // above the minimum fee of a 50-input payment (1100000)
const std::string kRecipient(40, 'c');

// A network without peers that counts the transactions it is asked to relay.
class CountingNetwork final : public ChainNetwork {
public:
    void broadcastNewBlock(const Block&) override {}
    void broadcastNewTransaction(const Transaction&) override { ++relayed; }
    [[nodiscard]] std::vector<std::string> getConnectedPeers() const override { return {}; }
    [[nodiscard]] std::string requestBlockByIndex(const std::string&, int32_t) override { return {}; }
    [[nodiscard]] int32_t bestPeerHeight() const override { return -1; }
    int64_t relayed = 0;
};

const Wallet& payer() {
    static const Wallet wallet = [] {
        QuietOutput quiet;
        Wallet restored;
        restored.loadFromMnemonic("legal winner thank year wave sausage worth useful legal winner thank yellow");
        return restored;
    }();
    return wallet;
}

// A temporary directory, also the HOME of the run so that nothing reaches
// the real data directory; removed at exit.
const std::filesystem::path& scratch() {
    static const std::filesystem::path directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-sendbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        setenv("HOME", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    static const struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    } cleanup;
    return directory;
}

CountingNetwork& network() {
    static CountingNetwork counting;
    return counting;
}

Node& node() {
    static const std::unique_ptr<Node> state = [] {
        QuietOutput quiet;
        auto made = std::make_unique<Node>((scratch() / "orvane").string(), Node::CHAINGUARD_DISABLED);
        made->setNetworkNode(&network());
        return made;
    }();
    return *state;
}

// Makes `coins` outputs of `each` orvlings, all the payer's and mature, the
// active set under a stand-in tip whose state root matches it.
void installCoins(int coins, int64_t each) {
    Node& chain = node();
    UTXOSet set;
    for (int i = 0; i < coins; ++i) {
        set[{std::string(60, 'a') + std::to_string(1000 + i), 0}] =
            UTXOInfo{each, payer().getAddress(), kTipHeight - 10, false, false};
    }
    const std::lock_guard chainLock(chain.chainMutex);
    const std::lock_guard utxoLock(chain.utxoMutex);
    Block tip(kTipHeight, 1789500000, "", std::string(64, 'b'));
    tip.hash = std::string(64, 'd');
    tip.stateRoot = Node::calculateUtxoRoot(set);
    chain.latestBlock = tip;
    chain.utxoSet = std::move(set);
}

void emptyMempool() {
    Node& chain = node();
    const std::lock_guard lock(chain.mempoolMutex);
    chain.pendingTransactions.clear();
    chain.pendingTransactionBytes = 0;
    chain.deferredRelayQueue.clear();
    chain.deferredRelayFamily.clear();
    chain.deferredRelayInFlight.clear();
}

// Pays `amount` from `coins` equal outputs, each send on an empty mempool.
void sendFrom(benchmark::State& state, int coins, int64_t each, int64_t amount) {
    installCoins(coins, each);
    Node& chain = node();
    QuietOutput quiet;
    for (auto _ : state) {
        state.PauseTiming();
        emptyMempool();
        state.ResumeTiming();
        if (!chain.sendTransaction(payer(), kRecipient, amount, kFee, {}, "")) {
            state.SkipWithError("payment refused");
            break;
        }
    }
    const std::vector<Transaction> pool = chain.getPendingTransactions();
    state.counters["inputs"] = pool.empty() ? 0.0 : static_cast<double>(pool.front().inputs.size());
}

void BM_SendTransactionOneInput(benchmark::State& state) { sendFrom(state, 1, 10 * kOrv, kOrv); }
BENCHMARK(BM_SendTransactionOneInput)->Unit(benchmark::kMillisecond);

// Fifty 1-ORV outputs for 49.5 ORV and the fee: every one of them is needed.
void BM_SendTransactionFiftyInputs(benchmark::State& state) { sendFrom(state, 50, kOrv, 49 * kOrv + kOrv / 2); }
BENCHMARK(BM_SendTransactionFiftyInputs)->Unit(benchmark::kMillisecond);

// The floor: the one SPHINCS+ signature a payment makes.
void BM_SphincsSignature(benchmark::State& state) {
    const std::string signingHash(64, '7');
    QuietOutput quiet;
    for (auto _ : state) benchmark::DoNotOptimize(payer().signMessagePQ(signingHash));
}
BENCHMARK(BM_SphincsSignature)->Unit(benchmark::kMillisecond);

// All the signing a payment must do: the SPHINCS+ and the ECDSA signature.
void BM_HybridSignature(benchmark::State& state) {
    const std::string signingHash(64, '7');
    QuietOutput quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(payer().signMessagePQ(signingHash));
        benchmark::DoNotOptimize(payer().signTransaction(signingHash));
    }
}
BENCHMARK(BM_HybridSignature)->Unit(benchmark::kMillisecond);

}  // namespace
