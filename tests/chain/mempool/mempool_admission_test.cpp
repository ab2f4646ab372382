// Mempool admission: every refusal with its line (or its silence) in one
// table, each leaving the pool, the relay sets and the network untouched;
// then what an admission does: one entry and one broadcast however often it
// is offered, immediate or deferred relay, the byte budget filled exactly,
// the ancestor depth limit, the light-wallet base and the family pruning.
// Limits and rules that come before the signature checks are shown with
// cheap unsigned transactions; signed ones are made once per program.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "chain/mempool/MempoolLimits.h"
#include "chain/Node.h"
#include "common/CryptoUtils.h"
#include "crypto/hex.h"
#include "support/StderrCapture.h"
#include "support/mempool_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::cheapChain;
using orvane::test::cheapSpend;
using orvane::test::kMempoolBaseHeight;
using orvane::test::MempoolFixture;
using orvane::test::signedPayment;
using orvane::test::stuffPool;
using orvane::testkit::addressOf;
using orvane::testkit::Coin;
using orvane::testkit::coinOf;
using orvane::testkit::fixtureWallet;

// Alice's two coins are dated 100 blocks below the base height, so they count as old, confirmed
// outputs for every candidate that spends them.
constexpr int32_t kMatureHeight = kMempoolBaseHeight - 100;

// The outpoint is 64 times the letter a with index 0. The refusal table expects it printed as
// aaaaaaaa:0, so a change here must be made there too.
const Coin& aliceCoin() {
    static const Coin coin = coinOf(0, 'a', 0, 5000000, kMatureHeight);
    return coin;
}
const Coin& aliceSecondCoin() {
    static const Coin coin = coinOf(0, 'c', 2, 5000000, kMatureHeight);
    return coin;
}

// Builds a new set on each call, so what one test does to its copy cannot reach the next.
UTXOSet baseSet() { return orvane::testkit::viewOf({aliceCoin(), aliceSecondCoin()}); }

// Alice's change output (index 1) of a signed payment, as the mempool offers it.
Coin changeOf(const Transaction& parent, int32_t baseHeight = kMempoolBaseHeight) {
    // The height is one above the base because an unconfirmed output is viewed as if the next
    // block had created it. A caller that moves the base, as the light-wallet test does by 200,
    // must pass the moved height to get a matching coin.
    return Coin{UTXOPointer{parent.id, 1},
                UTXOInfo{parent.outputs[1].amount, addressOf(0), baseHeight + 1, false, true}, &fixtureWallet(0)};
}

// Signed on first use and then shared. The budget cases reserve room by this transaction's encoded
// size, and a newly signed copy need not have the same length or id.
const Transaction& payment() {
    static const Transaction tx = signedPayment(aliceCoin());
    return tx;
}
// The nested call makes the parent first, so the child names the id of that same shared parent.
const Transaction& childOfPayment() {
    static const Transaction tx = signedPayment(changeOf(payment()), "child");
    return tx;
}

// The same transaction with its first ECDSA signature replaced by the
// high-S twin (s -> n - s), which verifies just as well, and its id updated.
Transaction withHighSTwin(Transaction tx) {
    const std::vector<uint8_t> der = fromHex(tx.witnesses[0].ecdsaSignature);
    // The decoder moves the pointer it is given past the bytes it reads, so it gets a variable of
    // its own rather than the vector's data pointer.
    const unsigned char* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BIGNUM* order = BN_new();
    EC_GROUP_get_order(group, order, nullptr);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // Both numbers stay owned by the signature object; they are only borrowed here and must not be
    // freed.
    ECDSA_SIG_get0(signature, &r, &s);
    BIGNUM* twin = BN_new();
    // Has to happen before the signature is given its new values, because that frees the old s.
    // With a toy order of 11, an s of 3 becomes 8: a value in the lower half always lands in the
    // upper half.
    BN_sub(twin, order, s);
    // The signature takes ownership of both arguments and frees its former r and s. That is why r
    // is passed as a copy, and why neither the copy nor the twin is freed separately below.
    ECDSA_SIG_set0(signature, BN_dup(r), twin);
    // A null pointer makes the encoder allocate the buffer itself, which is then released with
    // OPENSSL_free. The length comes from the return value, since a high s can need one more DER
    // byte than a low one.
    unsigned char* out = nullptr;
    const int length = i2d_ECDSA_SIG(signature, &out);
    tx.witnesses[0].ecdsaSignature = orvane::hex::encodeLower(std::vector<uint8_t>(out, out + length));
    OPENSSL_free(out);
    BN_free(order);
    EC_GROUP_free(group);
    ECDSA_SIG_free(signature);
    // The id also covers the witnesses. Left stale, it would get the twin refused for a wrong id
    // and not for its high s.
    tx.id = tx.calculateId();
    return tx;
}

// ---- Refusals ----------------------------------------------------------------

struct Refusal {
    // Also becomes the test's name once other characters are turned into underscores, so names
    // must still differ after that.
    std::string name;
    // Prepares the node (the base is installed first unless `emptyChain`).
    std::function<void(Node&)> arrange;
    // A function rather than a value, so the costly signing happens when a case runs and not while
    // the table is built.
    std::function<Transaction()> candidate;
    std::string log;  // everything after the "[DEBUG addPendingTransaction]" line
    bool emptyChain = false;
    bool relayNow = true;
};

void nothing(Node&) {}

std::vector<Refusal> refusals() {
    // Unsigned, yet good enough to reach the signature check, as the table's last row shows with
    // nothing arranged. In the other rows that offer it, the refusal therefore comes from what the
    // row arranged.
    const auto spendOfAlice = [] { return cheapSpend({aliceCoin().outpoint}, {{addressOf(1), 4000000}}); };
    const std::string full = "[MEMPOOL] Full. Rejecting new transaction.\n";
    const std::string budget = "[MEMPOOL] Byte budget reached. Rejecting transaction.\n";
    return {
        {"unencodable", nothing,
         [] {
             // The id is not recomputed after the timestamp changes. The expected line still
             // speaks of the size, so sizing comes before the id check.
             Transaction tx = cheapSpend({aliceCoin().outpoint}, {{addressOf(1), 4000000}});
             tx.timestamp = 0;
             return tx;
         },
         "[MEMPOOL REJECT] Cannot size transaction: transaction timestamp is out of range\n"},
        {"above ten MiB", nothing, [] { return orvane::test::cheapBulky(211, 'e'); }, ""},
        {"pool holds 5000", [](Node& node) {
             std::vector<Transaction> pool;
             // Each entry spends another index of an invented transaction, so all ids differ and
             // none competes for Alice's coin.
             for (int i = 0; i < 5000; ++i) pool.push_back(cheapSpend({{std::string(64, 'd'), i}}, {{addressOf(2), 1}}));
             stuffPool(node, pool);
         },
         spendOfAlice, full},
        {"budget one byte short", [](Node& node) {
             // Leaves one byte less than the payment needs: a payment of 4000 bytes would find
             // 3999 free. Without the added 1 it fits, which FillsTheByteBudgetExactly shows.
             node.pendingTransactionBytes = MempoolLimits::kMaxBytes - payment().encodedSize() + 1;
         },
         [] { return payment(); }, budget},
        {"budget used up", [](Node& node) { node.pendingTransactionBytes = MempoolLimits::kMaxBytes; },
         spendOfAlice, budget},
        {"id not the computed one",
         nothing,
         [=] {
             Transaction tx = spendOfAlice();
             // Swaps one hex digit for a different one, so the id keeps its length and alphabet
             // and is wrong in value only.
             tx.id[5] = tx.id[5] == '0' ? '1' : '0';
             return tx;
         },
         ""},
        {"no inputs", nothing,
         [] {
             Transaction tx;
             tx.timestamp = 1789400000;
             tx.outputs = {{addressOf(1), 4000000}};
             // Computed properly, so the missing inputs are the fault and not the id.
             tx.id = tx.calculateId();
             return tx;
         },
         ""},
        {"no outputs", nothing, [] { return cheapSpend({aliceCoin().outpoint}, {}); }, ""},
        {"high-S ECDSA signature", nothing, [] { return withHighSTwin(payment()); },
         "[MEMPOOL REJECT] High-S ECDSA signature in witness 0.\n"},
        {"empty chain", nothing, spendOfAlice, "", true},
        {"input spent by a pooled transaction",
         [](Node& node) { stuffPool(node, {cheapSpend({aliceCoin().outpoint}, {{addressOf(2), 4000000}})}); },
         spendOfAlice, "[MEMPOOL REJECT] Input is already reserved: aaaaaaaa:0\n"},
        {"input found nowhere", nothing,
         [] { return cheapSpend({{std::string(64, 'f'), 3}}, {{addressOf(1), 4000000}}); },
         "[MEMPOOL REJECT] Missing input or unconfirmed receipt: ffffffff:3\n"},
        {"ordinary output of a pooled transaction",
         [](Node& node) { stuffPool(node, {cheapSpend({aliceCoin().outpoint}, {{addressOf(2), 4000000}})}); },
         [] {
             // Rebuilt here instead of shared with the arrangement, which relies on cheapSpend
             // giving the same id for the same arguments. The parent spends Alice's coin but pays
             // another owner, so its output is a receipt and not change.
             const Transaction parent = cheapSpend({aliceCoin().outpoint}, {{addressOf(2), 4000000}});
             return cheapSpend({{parent.id, 0}}, {{addressOf(1), 3000000}});
         },
         "[MEMPOOL REJECT] Missing input or unconfirmed receipt: " +
             cheapSpend({aliceCoin().outpoint}, {{addressOf(2), 4000000}}).id.substr(0, 8) + ":0\n"},
        {"outpoint named twice", nothing,
         [] { return cheapSpend({aliceCoin().outpoint, aliceCoin().outpoint}, {{addressOf(1), 4000000}}); }, ""},
        {"ancestor depth 26",
         [](Node& node) { stuffPool(node, cheapChain(aliceCoin().outpoint, addressOf(0), 25)); },
         [] {
             // The last of 25 chained transactions stands at depth 25, so a spend of it would
             // stand at 26, one past the limit.
             const std::vector<Transaction> chain = cheapChain(aliceCoin().outpoint, addressOf(0), 25);
             return cheapSpend({{chain.back().id, 0}}, {{addressOf(1), 500000}});
         },
         ""},
        {"signatures do not verify", nothing, spendOfAlice,
         "[REJECT Tx] Non-canonical ECDSA witness signature.\n[MEMPOOL REJECT] Full transaction validation failed.\n"},
    };
}

// The base is left to the test body, because one row needs a chain without it.
class AdmissionRefusal : public MempoolFixture, public testing::WithParamInterface<Refusal> {};

TEST_P(AdmissionRefusal, LeavesPoolRelaySetsAndNetworkAsTheyWere) {
    const Refusal& refusal = GetParam();
    if (!refusal.emptyChain) installBase(baseSet());
    refusal.arrange(*node);
    const Transaction candidate = refusal.candidate();
    // Taken after the arrangement, so whatever a row put into the pool, such as the 5000 entries,
    // belongs to the state that must survive.
    const std::vector<Transaction> poolBefore = node->getPendingTransactions();
    const uint64_t bytesBefore = node->pendingTransactionBytes;

    std::string log;
    EXPECT_FALSE(admit(candidate, refusal.relayNow, &log));
    EXPECT_EQ(log, refusal.log);
    EXPECT_EQ(node->getPendingTransactions(), poolBefore);
    EXPECT_EQ(node->pendingTransactionBytes, bytesBefore);
    // Compared with empty rather than with an earlier copy, since no row puts anything into the
    // relay sets.
    EXPECT_TRUE(node->deferredRelayQueue.empty());
    EXPECT_TRUE(node->deferredRelayFamily.empty());
    EXPECT_TRUE(network.broadcastTransactions().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AdmissionRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores here:
                             // "high-S ECDSA signature" becomes high_S_ECDSA_signature.
                             for (const char c : info.param.name) name += std::isalnum(c) ? c : '_';
                             return name;
                         });

// ---- Admissions --------------------------------------------------------------

class Admission : public MempoolFixture {
protected:
    void SetUp() override {
        MempoolFixture::SetUp();
        installBase(baseSet());
    }
    // Keeps the pool's own order, so comparisons also check that a parent stays ahead of its
    // child.
    [[nodiscard]] std::vector<std::string> poolIds() const {
        std::vector<std::string> ids;
        for (const Transaction& tx : node->getPendingTransactions()) ids.push_back(tx.id);
        return ids;
    }
};

TEST_F(Admission, AdmitsOnceAndBroadcastsOnceHoweverOftenOffered) {
    std::string log;
    ASSERT_TRUE(admit(payment(), true, &log));
    // Only the end is compared, because validation may print lines of its own before this one.
    EXPECT_TRUE(log.ends_with("[INFO Node] Transaction " + payment().id.substr(0, 8) +
                              "... added to pending pool. Mempool size: 1\n"))
        << log;
    EXPECT_EQ(node->pendingTransactionBytes, payment().encodedSize());

    EXPECT_TRUE(admit(payment(), true, &log));
    EXPECT_EQ(log, "");  // known already: no validation, no line
    // Asking for deferral now must not queue a transaction that was already broadcast; the empty
    // queue below confirms it.
    EXPECT_TRUE(admit(payment(), false));
    EXPECT_EQ(poolIds(), std::vector<std::string>{payment().id});
    EXPECT_EQ(node->pendingTransactionBytes, payment().encodedSize());
    EXPECT_EQ(network.broadcastTransactionIds(), std::vector<std::string>{payment().id});
    EXPECT_TRUE(node->deferredRelayQueue.empty());
}

TEST_F(Admission, FillsTheByteBudgetExactly) {
    // Leaves exactly the payment's size free, so the total lands on the limit itself, which is
    // still allowed.
    node->pendingTransactionBytes = MempoolLimits::kMaxBytes - payment().encodedSize();
    ASSERT_TRUE(admit(payment(), true));
    EXPECT_EQ(node->pendingTransactionBytes, MempoolLimits::kMaxBytes);
}

// A parent and a child spending its change, each offered with or without
// immediate relay: a child of a deferred transaction is deferred too.
TEST_F(Admission, RelaysAtOnceUnlessDeferredOrDescendedFromDeferred) {
    struct Case {
        bool parentNow, childNow;
        std::vector<std::string> broadcast;
        std::unordered_set<std::string> queued;
    };
    const std::string parent = payment().id;
    const std::string child = childOfPayment().id;
    const Case cases[] = {
        {true, true, {parent, child}, {}},
        {false, true, {}, {parent, child}},
        {true, false, {parent}, {child}},
        {false, false, {}, {parent, child}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parentNow) + "/" + std::to_string(c.childNow));
        reopenNode();
        installBase(baseSet());
        // The recording network outlives the reopened node, so each round looks only at what was
        // broadcast after this point.
        const size_t broadcastBefore = network.broadcastTransactionIds().size();

        ASSERT_TRUE(admit(payment(), c.parentNow));
        ASSERT_TRUE(admit(childOfPayment(), c.childNow));
        EXPECT_EQ(poolIds(), (std::vector<std::string>{parent, child}));
        const std::vector<std::string> all = network.broadcastTransactionIds();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(broadcastBefore), all.end()),
                  c.broadcast);
        EXPECT_EQ(node->deferredRelayQueue, c.queued);
        // Nothing has been relayed yet, so the family equals the queue. In the second case the
        // child asks for immediate relay but is queued, because its parent is in the family.
        EXPECT_EQ(node->deferredRelayFamily, c.queued);
    }
}

TEST_F(Admission, KeepsTheTransactionWhenTheBroadcastFails) {
    network.failTransactionBroadcasts("link down");
    std::string log;
    // A failed broadcast is logged and does not turn the admission into a refusal.
    ASSERT_TRUE(admit(payment(), true, &log));
    EXPECT_TRUE(log.ends_with("[ERROR Node] Failed to broadcast transaction: link down\n")) << log;
    EXPECT_EQ(poolIds(), std::vector<std::string>{payment().id});
}

TEST_F(Admission, AdmitsAtAncestorDepthTwentyFive) {
    // 24 pooled ancestors, each paying alice's change on output 0.
    const std::vector<Transaction> chain = cheapChain(aliceCoin().outpoint, addressOf(0), 24, 5000000);
    stuffPool(*node, chain);
    // Signed once; the lambda runs on the spot, while the chain it captures by reference still
    // exists.
    static const Transaction deepest = [&] {
        orvane::testkit::SpendPlan plan;
        plan.coins = {Coin{UTXOPointer{chain.back().id, 0},
                           UTXOInfo{5000000, addressOf(0), kMempoolBaseHeight + 1, false, true}, &fixtureWallet(0)}};
        plan.outputs = {{addressOf(1), 3000000}};
        return orvane::testkit::signSpend(plan);
    }();
    EXPECT_TRUE(admit(deepest, true));
    // The 24 stuffed ancestors and the new transaction, which stands at depth 25.
    EXPECT_EQ(node->getMempoolSize(), 25u);
}

TEST_F(Admission, JudgesAgainstTheLightWalletStateWhileItIsAboveTheTip) {
    {
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        node->utxoSet.clear();  // alice's coins are known to the light-wallet state alone
        node->lightWalletUtxoSet = baseSet();
        node->lightWalletHeight = kMempoolBaseHeight + 200;
        node->lightWalletUtxoRoot = std::string(64, '7');
    }
    // With the node's own set emptied, this can succeed only if the inputs are looked up in the
    // light-wallet set.
    EXPECT_TRUE(admit(payment(), true));
    // Its change is an unconfirmed output at the light-wallet height plus one.
    EXPECT_TRUE(admit(signedPayment(changeOf(payment(), kMempoolBaseHeight + 200), "child"), true));
    EXPECT_EQ(node->getMempoolSize(), 2u);
}

TEST_F(Admission, DeferredAdmissionPrunesAFullFamilyFirst) {
    {
        const std::lock_guard lock(node->mempoolMutex);
        // None of these ids names a pooled transaction, so pruning may drop them all. Two are also
        // queued and one of those is in flight, to show that every relay set is cleaned.
        for (int i = 0; i < 5000; ++i) node->deferredRelayFamily.insert("gone" + std::to_string(i));
        node->deferredRelayQueue = {"gone1", "gone2"};
        node->deferredRelayInFlight = {"gone2"};
    }
    ASSERT_TRUE(admit(payment(), false));
    EXPECT_EQ(node->deferredRelayFamily, std::unordered_set<std::string>{payment().id});
    EXPECT_EQ(node->deferredRelayQueue, std::unordered_set<std::string>{payment().id});
    EXPECT_TRUE(node->deferredRelayInFlight.empty());
}

TEST_F(Admission, HighSTwinVerifiesButIsNotAdmitted) {
    const Transaction twin = withHighSTwin(payment());
    // If the ids were equal, the pool could not tell the twin from the original and the checks
    // below would prove nothing.
    ASSERT_NE(twin.id, payment().id);
    UTXOSet view = baseSet();
    bool valid = false;
    (void)orvane::test::stderrOf([&] { valid = node->isTransactionValid(twin, view, kMempoolBaseHeight + 1, 0); });
    EXPECT_TRUE(valid);  // blocks may carry it; only the mempool refuses it
    EXPECT_FALSE(admit(twin, true));
    // Both spend the same coin, so this also shows that the refused twin left no reservation
    // behind.
    EXPECT_TRUE(admit(payment(), true));
}

}  // namespace
