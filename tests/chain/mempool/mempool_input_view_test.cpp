// The candidate's input view is built from its ancestors alone; this checks
// it against the whole-pool form written out plainly (every pooled output in
// one view, every spent outpoint in one set, a depth for every pooled
// transaction) over random pools: shuffled orders, conflicts, deep chains,
// outputs of several owners, unknown and repeated inputs.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/mempool/MempoolInputView.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"
#include "support/mempool_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::cheapSpend;
using orvane::testkit::addressOf;
using Verdict = MempoolInputView::Verdict;

constexpr int32_t kBaseHeight = 700;

struct Expected {
    Verdict verdict = Verdict::Refused;
    std::string line;
    UTXOSet view;
    int depth = 0;
    bool candidateInPool = false;
};

// The view as the rules state it, pool-wide.
Expected wholePoolView(const UTXOSet& base, const std::vector<Transaction>& pool, const Transaction& candidate,
                       int32_t height) {
    Expected expected;
    const UTXOSet pooledOutputs = OrvaneChangePolicy::pendingOutputView(base, pool, height + 1);
    std::set<UTXOPointer> reserved;
    std::map<std::string, int> depths;
    for (const Transaction& tx : pool) {
        int depth = 1;
        for (const TransactionInput& input : tx.inputs) {
            reserved.insert({input.previousTxId, input.outputIndex});
            if (const auto found = depths.find(input.previousTxId); found != depths.end()) {
                depth = std::max(depth, found->second + 1);
            }
        }
        depths[tx.id] = depth;
        if (tx.id == candidate.id) expected.candidateInPool = true;
    }
    int depth = 1;
    for (const TransactionInput& input : candidate.inputs) {
        const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
        if (reserved.contains(outpoint)) {
            expected.verdict = Verdict::ReservedInput;
            expected.line = "[MEMPOOL REJECT] Input is already reserved: " + outpoint.toString() + "\n";
            return expected;
        }
        if (const auto confirmed = base.find(outpoint); confirmed != base.end()) {
            expected.view.emplace(outpoint, confirmed->second);
            continue;
        }
        const auto pooled = pooledOutputs.find(outpoint);
        const auto parent = depths.find(input.previousTxId);
        if (pooled == pooledOutputs.end() || !pooled->second.isChange || parent == depths.end()) {
            expected.verdict = Verdict::MissingInput;
            expected.line = "[MEMPOOL REJECT] Missing input or unconfirmed receipt: " + outpoint.toString() + "\n";
            return expected;
        }
        expected.view.emplace(outpoint, pooled->second);
        depth = std::max(depth, parent->second + 1);
    }
    expected.depth = depth;
    const bool built = depth <= 25 && expected.view.size() == candidate.inputs.size();
    expected.verdict = built ? Verdict::Built : Verdict::Refused;
    return expected;
}

// Random pools over a base of twelve coins of three owners.
class RandomPool {
public:
    explicit RandomPool(uint32_t seed) : random_(seed) {
        for (int i = 0; i < 12; ++i) {
            const UTXOPointer outpoint{std::string(64, static_cast<char>('a' + i % 6)), i};
            base_[outpoint] = UTXOInfo{1000000 + i, addressOf(static_cast<size_t>(i % 3)), 100 + i, i == 5, false};
            owners_[outpoint] = base_[outpoint].owner;
            spendable_.push_back(outpoint);
        }
    }

    [[nodiscard]] const UTXOSet& base() const { return base_; }

    // A transaction of 1 to 3 inputs and 1 to 3 outputs of random owners;
    // with `chain` it spends output 0 of the last one made and pays that
    // output's owner back on its own output 0, which makes long change chains.
    Transaction next(bool chain) {
        std::vector<UTXOPointer> inputs;
        const bool extend = chain && !made_.empty();
        const int inputCount = extend ? 1 : pick(1, 3);
        for (int i = 0; i < inputCount; ++i) inputs.push_back(extend ? made_.back() : anyOutpoint());
        std::vector<TransactionOutput> outputs;
        for (int i = pick(1, 3); i > 0; --i) outputs.push_back({addressOf(static_cast<size_t>(pick(0, 2))), 500000});
        if (extend && owners_.contains(inputs[0])) outputs[0].receiverAddress = owners_[inputs[0]];
        Transaction tx = cheapSpend(inputs, outputs, "n" + std::to_string(counter_++));
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            const UTXOPointer outpoint{tx.id, static_cast<int32_t>(i)};
            spendable_.push_back(outpoint);
            owners_[outpoint] = tx.outputs[i].receiverAddress;
        }
        made_.push_back({tx.id, 0});
        return tx;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::mt19937& engine() { return random_; }

private:
    UTXOPointer anyOutpoint() {
        if (pick(0, 9) == 0) return {std::string(64, 'f'), pick(0, 3)};  // known nowhere
        UTXOPointer outpoint = spendable_[static_cast<size_t>(pick(0, static_cast<int>(spendable_.size()) - 1))];
        if (pick(0, 19) == 0) outpoint.outputIndex = 7;  // past the outputs of its transaction
        return outpoint;
    }

    std::mt19937 random_;
    UTXOSet base_;
    std::vector<UTXOPointer> spendable_;
    std::vector<UTXOPointer> made_;
    std::map<UTXOPointer, std::string> owners_;
    int counter_ = 0;
};

TEST(MempoolInputView, AgreesWithTheWholePoolFormOnRandomPools) {
    std::map<Verdict, int> seen;
    int tooDeep = 0;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        RandomPool random(seed);
        std::vector<Transaction> pool;
        const int size = random.pick(0, 40);
        const bool longChains = seed % 4 == 0;
        for (int i = 0; i < size; ++i) pool.push_back(random.next(longChains && random.pick(0, 9) > 0));
        // Now and then the pool is not in admission order, or holds the candidate.
        if (seed % 5 == 0) std::shuffle(pool.begin(), pool.end(), random.engine());
        Transaction candidate = random.next(longChains);
        if (seed % 11 == 0 && !pool.empty()) candidate = pool[static_cast<size_t>(random.pick(0, size - 1))];
        if (seed % 13 == 0) candidate.inputs.push_back(candidate.inputs.front());

        const Expected expected = wholePoolView(random.base(), pool, candidate, kBaseHeight);
        UTXOSet view;
        const MempoolInputView built = buildMempoolInputView(random.base(), pool, candidate, kBaseHeight, view);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(built.verdict, expected.verdict);
        EXPECT_EQ(built.refusalLine(), expected.line);
        EXPECT_EQ(built.candidateInMempool, expected.candidateInPool);
        if (expected.verdict == Verdict::Built) {
            EXPECT_EQ(view, expected.view);
            EXPECT_EQ(built.depth, expected.depth);
        }
        ++seen[expected.verdict];
        if (expected.verdict == Verdict::Refused && seed % 13 != 0) ++tooDeep;
    }
    EXPECT_GT(tooDeep, 0);
    // The pools reach every verdict, so each comparison above was exercised.
    for (const Verdict verdict : {Verdict::Built, Verdict::ReservedInput, Verdict::MissingInput, Verdict::Refused}) {
        EXPECT_GT(seen[verdict], 0) << static_cast<int>(verdict);
    }
}

// A pool out of admission order (a child before its parent): the parent's
// outputs do not count for the child, even when the candidate names the
// parent too, so the child's own output is no change (its input's owner is
// not known yet).
TEST(MempoolInputView, AParentLaterInThePoolDoesNotCountForItsChild) {
    const UTXOPointer coin{std::string(64, 'a'), 0};
    const UTXOSet base{{coin, UTXOInfo{5000000, addressOf(0), 100, false, false}}};
    const Transaction parent = cheapSpend({coin}, {{addressOf(0), 2000000}, {addressOf(0), 2000000}});
    const Transaction child = cheapSpend({{parent.id, 0}}, {{addressOf(0), 1500000}});
    const Transaction candidate = cheapSpend({{child.id, 0}, {parent.id, 1}}, {{addressOf(1), 1}});

    UTXOSet view;
    const MempoolInputView inOrder = buildMempoolInputView(base, {parent, child}, candidate, kBaseHeight, view);
    EXPECT_EQ(inOrder.verdict, Verdict::Built);
    EXPECT_EQ(inOrder.depth, 3);

    view.clear();
    const MempoolInputView reversed = buildMempoolInputView(base, {child, parent}, candidate, kBaseHeight, view);
    EXPECT_EQ(reversed.verdict, Verdict::MissingInput);
    EXPECT_EQ(reversed.outpoint, (UTXOPointer{child.id, 0}));
}

}  // namespace
