// When outputs may be spent and which outputs are change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/OrvaneChangePolicy.h"

namespace {

// Exercises the change rules as pure functions over hand-built outputs, sets and transactions,
// with no node or store. An output counts as change when it pays the single owner of all the
// transaction's inputs, and change may be spent without waiting for confirmations. The tests
// follow that dependency: first what the change flag allows, then how the owner is derived, then
// how a view of pooled transactions applies the derivation to one transaction after another.
constexpr auto deriveOwner = &OrvaneChangePolicy::deriveOwner;
// A function pointer carries no default arguments, so calls through these names spell out every
// argument.
constexpr auto isSpendable = &OrvaneChangePolicy::isSpendable;
constexpr auto pendingOutputView = &OrvaneChangePolicy::pendingOutputView;

const std::string kAlice(40, 'a');
const std::string kBob(40, 'b');

std::string txid(char c) { return std::string(64, c); }

// The defaults describe an ordinary output with a positive amount, so a table row names just what
// it varies.
UTXOInfo output(int height, bool coinbase = false, bool change = false, int64_t amount = 500000) {
    return UTXOInfo{amount, kAlice, height, coinbase, change};
}

// Confirmations are tip - height + 1, so height 995 under tip 1000 has 6. Change skips that wait
// but may sit no higher than tip + 1, the height of a pooled output. The coinbase flag overrides
// the change flag, even at 200 confirmations. The negative tip row has its output at tip + 1, so
// only the tip's sign can refuse it. In the last row tip + 1 does not fit in an int.
TEST(Spendability, FollowsConfirmationsMaturityAndChange) {
    constexpr int kTip = 1000;
    const struct {
        const char* name;
        UTXOInfo output;
        int tip;
        bool spendable;
    } cases[] = {
        {"ordinary with 6 confirmations", output(kTip - 5), kTip, true},
        {"ordinary with 5 confirmations", output(kTip - 4), kTip, false},
        {"coinbase with 200 confirmations", output(kTip - 199, true), kTip, true},
        {"coinbase with 199 confirmations", output(kTip - 198, true), kTip, false},
        {"change at the tip", output(kTip, false, true), kTip, true},
        {"change still in the mempool", output(kTip + 1, false, true), kTip, true},
        {"change above the next block", output(kTip + 2, false, true), kTip, false},
        {"ordinary in the mempool", output(kTip + 1), kTip, false},
        {"coinbase flagged change stays immature", output(kTip - 10, true, true), kTip, false},
        {"coinbase flagged change is never spendable", output(kTip - 199, true, true), kTip, false},
        {"negative output height", output(-1, false, true), kTip, false},
        {"zero amount", output(0, false, false, 0), kTip, false},
        {"negative amount change", output(kTip, false, true, -1), kTip, false},
        {"negative tip", output(0, false, true), -1, false},
        {"genesis output on a one-block chain", output(0, false, true), 0, true},
        {"tip at the top of int", output(2147483647, false, true), 2147483647, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSpendable(c.output, c.tip, 6, 200), c.spendable);
    }
}

Transaction spending(const std::vector<UTXOPointer>& outpoints) {
    Transaction tx;
    for (const UTXOPointer& outpoint : outpoints) tx.inputs.push_back({outpoint.txid, outpoint.outputIndex, 0});
    return tx;
}

// An empty string means no single owner, and one unresolved input is enough to give it, even when
// the others agree. An outpoint is looked up in the confirmed set first and in the pending set
// only if one is passed.
TEST(SingleOwner, IsTheOwnerOfEveryInputOrNothing) {
    const UTXOSet confirmed{
        {{txid('1'), 0}, UTXOInfo{1, kAlice, 1, false, false}},
        {{txid('1'), 1}, UTXOInfo{1, kAlice, 1, false, false}},
        {{txid('2'), 0}, UTXOInfo{1, kBob, 1, false, false}},
        {{txid('3'), 0}, UTXOInfo{1, "", 1, false, false}},
    };
    const UTXOSet pending{
        {{txid('4'), 0}, UTXOInfo{1, kAlice, 2, false, true}},
        {{txid('1'), 0}, UTXOInfo{1, kBob, 2, false, true}},  // shadowed by the confirmed entry
    };
    const struct {
        const char* name;
        std::vector<UTXOPointer> inputs;
        const UTXOSet* pending;
        std::string owner;
    } cases[] = {
        {"coinbase", {}, &pending, ""},
        {"one owner", {{txid('1'), 0}, {txid('1'), 1}}, nullptr, kAlice},
        {"two owners", {{txid('1'), 0}, {txid('2'), 0}}, nullptr, ""},
        {"empty owner", {{txid('3'), 0}}, nullptr, ""},
        {"missing input", {{txid('1'), 0}, {txid('9'), 0}}, &pending, ""},
        {"pending input without the pending set", {{txid('4'), 0}}, nullptr, ""},
        {"pending input", {{txid('1'), 1}, {txid('4'), 0}}, &pending, kAlice},
        {"confirmed entry wins over pending", {{txid('1'), 0}}, &pending, kAlice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deriveOwner(spending(c.inputs), confirmed, c.pending), c.owner);
    }
}

// The order of the list matters, since the second transaction's owner is known only once the first
// one's outputs are in the view.
TEST(PendingView, ChainsOwnersThroughEarlierPooledTransactions) {
    const UTXOSet base{{{txid('1'), 0}, UTXOInfo{900000, kAlice, 5, true, false}}};

    Transaction first = spending({{txid('1'), 0}});
    first.id = txid('a');
    first.outputs = {{kBob, 300000}, {kAlice, 500000}};
    // Spends the pooled change output: its owner is found in the view built so far.
    Transaction second = spending({{txid('a'), 1}});
    second.id = txid('b');
    second.outputs = {{kAlice, 400000}};
    // Spends Alice's and Bob's outputs: no single owner, so no change.
    Transaction third = spending({{txid('a'), 0}, {txid('b'), 0}});
    third.id = txid('c');
    third.outputs = {{kAlice, 600000}};

    const UTXOSet view = pendingOutputView(base, {first, second, third}, 7);
    // The view holds pooled outputs alone, without the base entry, and keeps those that a later
    // pooled transaction spends, such as output 1 of the first. Each entry takes the height passed
    // in, 7, and is not marked coinbase although the first transaction spends a coinbase output.
    const UTXOSet expected{
        {{txid('a'), 0}, UTXOInfo{300000, kBob, 7, false, false}},
        {{txid('a'), 1}, UTXOInfo{500000, kAlice, 7, false, true}},
        {{txid('b'), 0}, UTXOInfo{400000, kAlice, 7, false, true}},
        {{txid('c'), 0}, UTXOInfo{600000, kAlice, 7, false, false}},
    };
    EXPECT_EQ(view, expected);
}

}  // namespace
