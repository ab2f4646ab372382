// The balance views of an address under the change policy: the spendable
// balance of every owner, the balance of one address split by state with its
// DEBUG lines, and the mempool state of one address. The views judge nothing,
// so cheap unsigned transactions stand in for the pool.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/mempool_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::cheapSpend;
using orvane::test::kMempoolBaseHeight;
using orvane::test::stderrOf;
using orvane::test::stuffPool;
using orvane::testkit::addressOf;

// The 1.9 ORV payment below is written as 1900000000, so one ORV is 1000000000 of these units.
constexpr int64_t kOrv = Block::ONE_ORV;
// An output created here has 101 confirmations at the base height, because its own block counts:
// base - (base - 100) + 1. That passes the 6 an ordinary output needs, but would not pass the 200
// of a coinbase.
constexpr int32_t kMature = kMempoolBaseHeight - 100;

const std::string& alice() { return addressOf(0); }
const std::string& bob() { return addressOf(1); }
// Carol is never given an output, so she serves as the well-formed address that owns nothing.
const std::string& carol() { return addressOf(2); }

// The id is one character repeated 64 times, so two outpoints with the same index differ only if
// their characters differ.
UTXOPointer at(char id, int32_t index = 0) { return {std::string(64, id), index}; }

class WalletBalancesTest : public orvane::test::MempoolFixture {
protected:
    // Captures stderr around the call, which keeps the view's DEBUG lines out of the test output;
    // pass log to compare them.
    DetailedBalance detailed(const std::string& address, std::string* log = nullptr) {
        DetailedBalance balance;
        const std::string text = stderrOf([&] { balance = node->getDetailedBalanceFor(address); });
        if (log != nullptr) *log = text;
        return balance;
    }

    // Takes chainMutex before utxoMutex and holds both over the three writes, so that set, height
    // and hash change together for a reader under either lock. Both are released on return, before
    // a test calls a view.
    void installLightWalletState(const UTXOSet& set, int32_t height, const std::string& hash) {
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        node->lightWalletUtxoSet = set;
        node->lightWalletHeight = height;
        node->lightWalletBlockHash = hash;
    }
};

// Alice's only coin (5 ORV) is spent by a pooled payment of 1.9 ORV to bob
// with 3 ORV of change back to her.
TEST_F(WalletBalancesTest, PooledPaymentWithChangeMovesTwoOrvAwayAndLeavesTheChangeAvailable) {
    installBase({{at('a'), UTXOInfo{5 * kOrv, alice(), kMature, false, false}}});
    // The outputs add up to 4.9 of the 5 ORV, which leaves 0.1 ORV as the fee.
    const Transaction payment = cheapSpend({at('a')}, {{bob(), 1900000000}, {alice(), 3 * kOrv}});
    stuffPool(*node, {payment});

    Node::MempoolAddressState expected;
    expected.height = kMempoolBaseHeight;
    expected.tipHash = node->getLastBlock().hash;
    // Outgoing is net of what returns: 5 ORV spent less 3 ORV of change is 2 ORV, that is 1.9 to
    // bob and 0.1 of fee.
    expected.pendingOutgoing = 2 * kOrv;
    expected.pendingIncoming = 3 * kOrv;
    expected.spentOutpoints = {at('a')};
    // The change is output 1 of the payment; the last field marks it as change, since alice also
    // owns the input.
    expected.unconfirmedOutputs = {{payment.id, 1, 3 * kOrv, true}};
    EXPECT_EQ(node->getMempoolAddressStateFor(alice()), expected);

    std::string log;
    // The values are total, available, pending, locked and the number of spendable outputs.
    // Pending is money on its way out and is not part of the total: 3 available + 0 locked = 3.
    EXPECT_EQ(detailed(alice(), &log), (DetailedBalance{3 * kOrv, 3 * kOrv, 2 * kOrv, 0, 1}));
    EXPECT_EQ(log, "[DEBUG DetailedBalance] Address: " + alice().substr(0, 10) +
                       "...\n"
                       "[DEBUG DetailedBalance] Available: 3 ORV\n"
                       "[DEBUG DetailedBalance] Pending: 2 ORV\n"
                       "[DEBUG DetailedBalance] Locked: 0 ORV\n"
                       "[DEBUG DetailedBalance] Total: 3 ORV\n");

    // Bob's receipt is no change, so it waits for confirmations.
    const Node::MempoolAddressState bobs = node->getMempoolAddressStateFor(bob());
    EXPECT_EQ(bobs.pendingIncoming, 1900000000);
    EXPECT_EQ(bobs.pendingOutgoing, 0);
    EXPECT_EQ(bobs.unconfirmedOutputs, (std::vector<Node::MempoolSpendableOutput>{{payment.id, 0, 1900000000, false}}));
    // The whole receipt sits in locked. It counts in the total, but bob has no spendable output
    // yet.
    EXPECT_EQ(detailed(bob()), (DetailedBalance{1900000000, 0, 0, 1900000000, 0}));
}

TEST_F(WalletBalancesTest, SplitsConfirmedOutputsByMaturityAndCountsWhatThePoolSpendsAsPending) {
    // Confirmations are tip - created + 1, so base - 5 gives 6 and base - 199 gives 200. Each pair
    // of cases stands on both sides of its limit. The amounts are powers of two, so a sum tells
    // exactly which outputs went into it.
    installBase({
        {at('a'), UTXOInfo{kOrv, alice(), kMempoolBaseHeight - 5, false, false}},       // 6 confirmations
        {at('b'), UTXOInfo{2 * kOrv, alice(), kMempoolBaseHeight - 4, false, false}},   // 5
        {at('c'), UTXOInfo{4 * kOrv, alice(), kMempoolBaseHeight - 198, true, false}},  // coinbase, 199
        {at('d'), UTXOInfo{8 * kOrv, alice(), kMempoolBaseHeight - 199, true, false}},  // coinbase, 200
        {at('e'), UTXOInfo{16 * kOrv, alice(), kMempoolBaseHeight, false, false}},
        {at('f'), UTXOInfo{32 * kOrv, bob(), kMature, false, false}},
    });
    // The pool spends alice's 'e' and pays everything to bob.
    stuffPool(*node, {cheapSpend({at('e')}, {{bob(), 16 * kOrv}})});

    // Available is 'a' + 'd' = 1 + 8 = 9 and locked is 'b' + 'c' = 2 + 4 = 6, which makes the
    // total 15. The 16 of 'e' appears only as pending, because the pool spends it. The last 2
    // counts 'a' and 'd'.
    EXPECT_EQ(detailed(alice()), (DetailedBalance{15 * kOrv, 9 * kOrv, 16 * kOrv, 6 * kOrv, 2}));
    EXPECT_EQ(detailed(""), DetailedBalance{});
    EXPECT_EQ(detailed(carol()), DetailedBalance{});

    // Spendable outputs only, and the pool is not consulted.
    EXPECT_EQ(node->calculateBalances(), (std::map<std::string, int64_t>{{alice(), 9 * kOrv}, {bob(), 32 * kOrv}}));
}

TEST_F(WalletBalancesTest, MempoolStateOfAnythingButFortyLowercaseHexIsEmpty) {
    installBase({{at('a'), UTXOInfo{5 * kOrv, alice(), kMature, false, false}}});
    std::string upper = alice();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An address made of digits alone would not change in upper case and would still be valid, so
    // the loop below needs at least one letter in it.
    ASSERT_NE(upper, alice());
    // Wrong case, one character short, one too long, and empty. The state stays at its defaults
    // although the chain has a tip and alice owns a coin.
    for (const std::string& address : {upper, alice().substr(1), alice() + "0", std::string()}) {
        EXPECT_EQ(node->getMempoolAddressStateFor(address), Node::MempoolAddressState{}) << address;
    }
}

TEST_F(WalletBalancesTest, EveryViewReadsTheLightWalletStateWhileItLeadsTheChain) {
    installBase({{at('a'), UTXOInfo{5 * kOrv, alice(), kMature, false, false}}});
    const int32_t lightHeight = kMempoolBaseHeight + 50;
    // Created above the tip + 1: spendable only when the light-wallet height is the base.
    installLightWalletState({{at('b'), UTXOInfo{7 * kOrv, alice(), lightHeight - 5, false, false}}}, lightHeight,
                            std::string(64, 'e'));

    // 7 ORV and not 12: the light-wallet set replaces the chain's set, so the 5 ORV coin at 'a' is
    // not added.
    EXPECT_EQ(node->calculateBalances(), (std::map<std::string, int64_t>{{alice(), 7 * kOrv}}));
    EXPECT_EQ(detailed(alice()), (DetailedBalance{7 * kOrv, 7 * kOrv, 0, 0, 1}));
    const Node::MempoolAddressState state = node->getMempoolAddressStateFor(alice());
    EXPECT_EQ(state.height, lightHeight);
    EXPECT_EQ(state.tipHash, std::string(64, 'e'));
}

TEST_F(WalletBalancesTest, EmptyChainHasNoBalances) {
    // No base is installed, so there is no tip. The pooled payment to alice must not show up as a
    // balance without one.
    stuffPool(*node, {cheapSpend({at('a')}, {{alice(), kOrv}})});
    EXPECT_TRUE(node->calculateBalances().empty());
    EXPECT_EQ(detailed(alice()), DetailedBalance{});
    EXPECT_EQ(node->getMempoolAddressStateFor(alice()).height, -1);
}

// The rule is called on the class, so no node or fixture is needed. From height 10, an ordinary
// output passes at tip 15 (15 - 10 + 1 = 6) and a coinbase at 209 (200). Change passes when
// created at most one above the tip: 11 at tip 10, but not 12. An amount of 0 is refused at any
// age, and tip -1 refuses even change at height 0, which is tip + 1.
TEST(ChangePolicyMembers, ApplySixAndTwoHundredConfirmations) {
    struct Case {
        UTXOInfo info;
        int height;
        bool spendable;
    };
    const Case cases[] = {
        {{1, "a", 10, false, false}, 15, true},  {{1, "a", 10, false, false}, 14, false},
        {{1, "a", 10, true, false}, 209, true},  {{1, "a", 10, true, false}, 208, false},
        {{1, "a", 11, false, true}, 10, true},   {{1, "a", 12, false, true}, 10, false},
        {{0, "a", 10, false, false}, 500, false},
        {{1, "a", 0, false, true}, -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Node::isUtxoSpendable(c.info, c.height), c.spendable)
            << "created at " << c.info.height << " coinbase " << c.info.isCoinbase << " change " << c.info.isChange
            << " tip " << c.height;
    }
}

}  // namespace
