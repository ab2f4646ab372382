// Mempool admission beside the validation it wraps, in one run: a signed
// one-input payment admitted into pools of 0, 1,000 and 4,999 entries, and
// the same payment's validation alone. 4,999 is the fullest pool that still
// takes one more (a pool of 5,000 refuses before anything is checked), so the
// last case ends with 5,000 entries. Admission adds the limit checks, two
// input views under the locks and the insertion to the validation; into the
// fullest pool it should cost within 1.3 times what it costs into an empty one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/mempool/MempoolLimits.h"
#include "chain/Node.h"
#include "chain/utxo/UtxoRoot.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::testkit::addressOf;

constexpr int32_t kTipHeight = 1000;
constexpr int kLargestPool = static_cast<int>(MempoolLimits::kMaxTransactions) - 1;

const orvane::testkit::Coin& paidCoin() {
    static const orvane::testkit::Coin coin = orvane::testkit::coinOf(0, 'a', 0, 5000000, kTipHeight - 100);
    return coin;
}

// Alice pays bob 1000000 orvlings, 1100000 in fees and the rest back to herself.
const Transaction& candidate() {
    static const Transaction tx = [] {
        orvane::testkit::SpendPlan plan;
        plan.coins = {paidCoin()};
        plan.outputs = {{addressOf(1), 1000000}, {addressOf(0), paidCoin().info.amount - 2100000}};
        return orvane::testkit::signSpend(plan);
    }();
    return tx;
}

// What the pool holds besides the candidate: small unrelated spends, each of
// its own confirmed output, unsigned since admission never judges them again.
const std::vector<Transaction>& poolEntries() {
    static const std::vector<Transaction> entries = [] {
        std::vector<Transaction> made;
        for (int i = 0; i < kLargestPool; ++i) {
            const std::string digits = std::to_string(i);
            Transaction tx;
            tx.timestamp = 1789400000;
            tx.inputs.push_back({digits + std::string(64 - digits.size(), 'e'), 0, 0});  // prefixes differ, as real ids'
            tx.outputs.emplace_back(addressOf(2), 1000000);
            tx.witnesses.emplace_back();
            tx.id = tx.calculateId();
            made.push_back(std::move(tx));
        }
        return made;
    }();
    return entries;
}

// A node in a temporary home whose tip stands at kTipHeight over a UTXO set
// holding the candidate's coin and every pool entry's spent output.
struct ChainState {
    ChainState() {
        const orvane::test::StderrCapture quiet;
        node = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
        UTXOSet set = orvane::testkit::viewOf({paidCoin()});
        for (const Transaction& entry : poolEntries()) {
            const TransactionInput& input = entry.inputs[0];
            set[{input.previousTxId, input.outputIndex}] = UTXOInfo{2000000, addressOf(2), kTipHeight - 50, false, false};
        }
        Block tip(kTipHeight, 1789000000, "", std::string(64, 'b'));
        tip.hash = std::string(64, 'c');
        tip.stateRoot = UtxoRoot::calculateUtxoRoot(set);
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        node->latestBlock = tip;
        node->utxoSet = std::move(set);
    }
    ~ChainState() {
        const orvane::test::StderrCapture quiet;
        node.reset();
    }
    ChainState(const ChainState&) = delete;
    ChainState& operator=(const ChainState&) = delete;

    orvane::test::TemporaryHome home;
    std::unique_ptr<Node> node;
};

Node& node() {
    static ChainState state;
    return *state.node;
}

// Makes the pool exactly the first `count` entries.
void fillPool(Node& chain, size_t count) {
    const std::lock_guard lock(chain.mempoolMutex);
    const std::vector<Transaction>& entries = poolEntries();
    chain.pendingTransactions.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
    chain.pendingTransactionBytes = chain.calculatePendingTransactionBytesUnsafe();
}

void BM_AdmitIntoPoolOf(benchmark::State& state) {
    Node& chain = node();
    const Transaction& tx = candidate();
    fillPool(chain, static_cast<size_t>(state.range(0)));
    const orvane::test::StderrCapture quiet;
    for (auto _ : state) {
        if (!chain.addPendingTransaction(tx, true)) {
            state.SkipWithError("the candidate was refused");
            break;
        }
        state.PauseTiming();
        {
            const std::lock_guard lock(chain.mempoolMutex);
            chain.pendingTransactionBytes -= tx.encodedSize();
            chain.pendingTransactions.pop_back();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    fillPool(chain, 0);
}
BENCHMARK(BM_AdmitIntoPoolOf)->Arg(0)->Arg(1000)->Arg(kLargestPool)->Unit(benchmark::kMicrosecond);

// The validation admission runs, alone: the same call on the same view.
void BM_ValidateCandidate(benchmark::State& state) {
    const Node& chain = node();
    const Transaction& tx = candidate();
    const UTXOSet inputs = orvane::testkit::viewOf({paidCoin()});
    const orvane::test::StderrCapture quiet;
    for (auto _ : state) {
        UTXOSet view = inputs;
        if (!chain.isTransactionValid(tx, view, kTipHeight + 1, 0)) {
            state.SkipWithError("the candidate is not valid");
            break;
        }
        benchmark::DoNotOptimize(view);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateCandidate)->Unit(benchmark::kMicrosecond);

}  // namespace
