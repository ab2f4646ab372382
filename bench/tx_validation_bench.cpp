// The cost of judging an ordinary transaction beside the two signature checks
// it cannot avoid: one input under one hybrid witness, and 100 inputs grouped
// under one witness (still one ECDSA and one SPHINCS+ verification). The
// validation of one input should stay close to its two verifications.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "wallet/Wallet.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;

constexpr int kHeight = 1000;
constexpr int64_t kNow = 1789500000;

const Wallet& owner() {
    static const Wallet wallet = [] {
        QuietOutput quiet;
        Wallet restored;
        restored.loadFromMnemonic("legal winner thank year wave sausage worth useful legal winner thank yellow");
        return restored;
    }();
    return wallet;
}

// A chain state in a fresh temporary directory, removed at exit.
Node& node() {
    static const std::filesystem::path directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-txbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    static const std::unique_ptr<Node> state = [] {
        QuietOutput quiet;
        return std::make_unique<Node>((directory / "orvane").string(), Node::CHAINGUARD_DISABLED);
    }();
    static const struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    } cleanup;
    return *state;
}

struct Spend {
    Transaction tx;
    UTXOSet view;
};

// `inputs` outputs of 1 ORV each, all the owner's, spent under one witness.
Spend groupedSpend(int inputs) {
    Spend spend;
    spend.tx.timestamp = kNow - 60;
    for (int i = 0; i < inputs; ++i) {
        const UTXOPointer outpoint{std::string(60, 'a') + std::to_string(1000 + i), i % 4};
        spend.tx.inputs.push_back({outpoint.txid, outpoint.outputIndex, 0});
        spend.view[outpoint] = UTXOInfo{1000000000, owner().getAddress(), kHeight - 10, false, false};
    }
    const int64_t total = static_cast<int64_t>(inputs) * 1000000000;
    spend.tx.outputs = {{std::string(40, 'c'), total / 2}, {owner().getAddress(), total / 2 - 5000000}};
    spend.tx.witnesses.push_back(TransactionWitness{"", owner().getPublicKey(), {}});
    QuietOutput quiet;
    const std::string signingHash = spend.tx.serializeForSigning(0);
    spend.tx.witnesses[0].ecdsaSignature = owner().signTransaction(signingHash);
    spend.tx.witnesses[0].pqSignature = owner().signMessagePQ(signingHash);
    spend.tx.id = spend.tx.calculateId();
    return spend;
}

void validate(benchmark::State& state, const Spend& spend) {
    Node& chain = node();
    QuietOutput quiet;
    for (auto _ : state) {
        UTXOSet view = spend.view;
        if (!chain.isTransactionValid(spend.tx, view, kHeight, kNow)) {
            state.SkipWithError("fixture refused");
            break;
        }
        benchmark::DoNotOptimize(view);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ValidateOneInput(benchmark::State& state) {
    static const Spend spend = groupedSpend(1);
    validate(state, spend);
}
BENCHMARK(BM_ValidateOneInput)->Unit(benchmark::kMicrosecond);

void BM_ValidateHundredGroupedInputs(benchmark::State& state) {
    static const Spend spend = groupedSpend(100);
    validate(state, spend);
}
BENCHMARK(BM_ValidateHundredGroupedInputs)->Unit(benchmark::kMicrosecond);

// The floor of the one-input check: its ECDSA and SPHINCS+ verifications alone.
void BM_EcdsaPlusSphincsVerify(benchmark::State& state) {
    static const Spend spend = groupedSpend(1);
    const TransactionWitness& witness = spend.tx.witnesses[0];
    const std::string signingHash = spend.tx.serializeForSigning(0);
    const std::vector<uint8_t> pqKey = owner().getPQPublicKey();
    QuietOutput quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Wallet::verifySignature(signingHash, witness.ecdsaSignature, witness.hybridPublicKey));
        benchmark::DoNotOptimize(Wallet::verifySignaturePQ(signingHash, witness.pqSignature, pqKey));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EcdsaPlusSphincsVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
