// Payment building. On a seam chain whose coinbases pay alice (only the
// coinbase of block 1 has matured at tip 200): a payment is built, signed,
// admitted and relayed, and its change pays the next payment at once from
// the mempool. Every refusal before signing is shown in one table, with an
// ECDSA-only wallet where coin selection must run; the dust-change rule, the
// validation refusal and the light-wallet base each cost one signature.
#include <algorithm>
#include <cctype>
#include <future>
#include <thread>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/wallet_chain.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::chainPayingAlice;
using orvane::test::ecdsaOnlyWallet;
using orvane::test::kMempoolBaseHeight;
using orvane::testkit::addressOf;
using orvane::testkit::fixtureWallet;

constexpr int64_t kOrv = Block::ONE_ORV;
// The coinbase of block 1 pays this much, so it is all that alice can spend at tip 200.
constexpr int64_t kReward = 10 * kOrv;
constexpr int64_t kFee = 2000000;  // above the minimum of a one-input payment (1020000)
// With the base at height 1000 this is 900, deep enough for the coins of coinsOf to be spendable.
constexpr int32_t kMatureHeight = kMempoolBaseHeight - 100;

std::string upperCased(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Outputs of `owner` created at the mature height, under ids 'a', 'b', ...
UTXOSet coinsOf(const std::string& owner, const std::vector<int64_t>& amounts) {
    UTXOSet set;
    for (size_t i = 0; i < amounts.size(); ++i) {
        // The position in `amounts` picks the letter: {3, 5, 1} gives 'a' 3, 'b' 5 and 'c' 1.
        // Tests use this order to know which coin the first entry of the set is.
        set[{std::string(64, static_cast<char>('a' + i)), 0}] = UTXOInfo{amounts[i], owner, kMatureHeight, false, false};
    }
    return set;
}

class SendTransactionTest : public orvane::test::WalletChainFixture {
protected:
    void openOnMatureChain(int32_t height = 200) {
        const std::vector<Block>& blocks = chainPayingAlice(200).blocks();
        // Blocks 0 to `height` make height + 1 entries, hence the + 1. The source chain ends at
        // block 200, so `height` must not pass 200.
        openOnChain(std::vector<Block>(blocks.begin(), blocks.begin() + height + 1));
    }

    void expectNothingAdmitted() {
        // A refused payment must leave no trace in either place: a transaction could be pooled
        // without being relayed, or relayed without being pooled.
        EXPECT_EQ(node->getMempoolSize(), 0U);
        EXPECT_TRUE(network.broadcastTransactions().empty());
    }
};

TEST_F(SendTransactionTest, PaymentIsSignedAdmittedAndRelayedAndItsChangePaysTheNextOneAtOnce) {
    openOnMatureChain();
    const Wallet& alice = fixtureWallet(0);
    const Transaction& minted = chainPayingAlice(200).blocks()[1].transactions[0];

    std::string log;
    std::vector<std::string> progress;
    // The recipient is typed in capitals. The output checked below must still carry the address as
    // addressOf spells it, while the log's recipient line repeats what was typed.
    ASSERT_TRUE(send(alice, upperCased(addressOf(1)), kOrv, kFee, &log, &progress, "rent")) << log;

    const std::vector<Transaction> pool = node->getPendingTransactions();
    ASSERT_EQ(pool.size(), 1U);
    const Transaction& payment = pool[0];
    EXPECT_EQ(payment.inputs, (std::vector<TransactionInput>{{minted.id, 0, 0}}));
    ASSERT_EQ(payment.witnesses.size(), 1U);
    EXPECT_EQ(payment.witnesses[0].hybridPublicKey, alice.getPublicKey());
    // Of the 10 ORV coin, 1 goes to bob, 0.002 is the fee and 8.998 returns to alice. The
    // recipient comes first and the change second, which is why the next payment spends output 1.
    EXPECT_EQ(payment.outputs, (std::vector<TransactionOutput>{{kOrv, addressOf(1)}, {kReward - kOrv - kFee, addressOf(0)}}));
    EXPECT_EQ(payment.message, "rent");
    EXPECT_EQ(network.broadcastTransactionIds(), std::vector<std::string>{payment.id});
    // The whole list is compared, in order. One coin covers the amount, so no "Selecting UTXOs"
    // count appears between selection and building.
    EXPECT_EQ(progress, (std::vector<std::string>{"Verifying active blockchain state...",
                                                  "Selecting UTXOs for transaction (5%)",
                                                  "Building transaction structure (10%)",
                                                  "Creating grouped hybrid signature...",
                                                  "Performing full transaction validation..."}));
    EXPECT_TRUE(contains(log, "  > Recipient: " + upperCased(addressOf(1)) + "\n"));
    EXPECT_TRUE(contains(log, "[UTXO Selection] [OK] Single UTXO covers amount: 10 ORV\n"));
    EXPECT_TRUE(contains(log, "[DEBUG sendTransaction] One ECDSA + SPHINCS+ witness now authorizes all 1 inputs.\n"));
    EXPECT_TRUE(contains(log, "[DEBUG sendTransaction] TX ID: " + payment.id + " (1 inputs)\n"));

    // No secret of the payer reaches the log.
    const std::string& secret = alice.getPrivateKey();
    // The first two runs of 64 characters of the key are searched separately, so a log that prints
    // just one of them is caught too.
    EXPECT_FALSE(contains(log, secret.substr(0, 64)));
    EXPECT_FALSE(contains(log, secret.substr(64, 64)));
    EXPECT_FALSE(contains(log, alice.getMnemonic()));

    // The change is the only coin left, and it is spendable before it is mined.
    ASSERT_TRUE(send(alice, addressOf(2), 5 * kOrv, kFee, &log)) << log;
    const std::vector<Transaction> after = node->getPendingTransactions();
    ASSERT_EQ(after.size(), 2U);
    // No other coinbase has matured, so this payment can succeed only by spending the unconfirmed
    // change of the first.
    EXPECT_EQ(after[1].inputs, (std::vector<TransactionInput>{{payment.id, 1, 0}}));
    EXPECT_EQ(network.broadcastTransactionIds(), (std::vector<std::string>{payment.id, after[1].id}));
}

// ---- Refusals before signing ---------------------------------------------------

struct Refusal {
    std::string name;
    // The wallet is not owned here and must outlive the table, since the rows are read when the
    // tests run.
    const Wallet* payer;
    std::string recipient;
    int64_t amount;
    int64_t fee;
    std::string log;  // the whole log, or with `logContains` a part of it
    bool logContains = false;
    int32_t chainHeight = 200;
};

// gtest finds this function by argument-dependent lookup and uses it in its messages; without it a
// row would be printed as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

std::vector<Refusal> refusals() {
    // It is static because the first row keeps its address after this function has returned.
    static const Wallet noAddress;
    const Wallet* alice = &fixtureWallet(0);
    const std::string bob = addressOf(1);
    const std::string recipientLine = "[ERROR Node] Recipient must be a 40-character hex address.\n";
    const std::string badAmount = "[ERROR Node] Bad amount/fee.\n";
    // Adding a fee of 1 to this amount would overflow a signed 64-bit integer, so the row passes
    // only if the sum is checked before it is used.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Limits are tested one unit below: 99999 against the dust minimum of 100000, and a fee of
    // 19999 against 20000, there with an amount of exactly 100000 so that the dust rule lets it
    // through. The two fund rows show the maturity edge: at height 200 one coinbase of 10 ORV
    // counts against the 20.002 needed, and at height 199 none does. The wallet without an address
    // is refused with no text at all.
    return {
        {"wallet without address", &noAddress, bob, kOrv, kFee, ""},
        {"recipient of 39 characters", alice, bob.substr(1), kOrv, kFee, recipientLine},
        {"recipient of 41 characters", alice, bob + "0", kOrv, kFee, recipientLine},
        {"recipient with g", alice, "g" + bob.substr(1), kOrv, kFee, recipientLine},
        {"amount 0", alice, bob, 0, kFee, badAmount},
        {"negative fee", alice, bob, kOrv, -1, badAmount},
        {"amount plus fee passes int64", alice, bob, kMax, 1, badAmount},
        {"dust amount", alice, bob, 99999, kFee, "[ERROR Node] Amount too small (dust). Minimum: 0.0001 ORV\n", true},
        {"fee below the minimum", alice, bob, 100000, 19999, "[ERROR Node] Fee too low. Minimum: 2e-05 ORV\n", true},
        {"too little: immature coinbases do not count", alice, bob, 20 * kOrv, kFee,
         "[ERROR Node] Insufficient spendable funds. Available: 10.000000000 ORV, needed: 20.002000000 ORV\n"
         "[DEBUG BALANCE MISMATCH]\n"
         "  Available amount (orvlings): 10000000000\n"
         "  Requested amount (orvlings): 20000000000\n"
         "  Fee (orvlings): 2000000\n"
         "  Total needed (orvlings): 20002000000\n"
         "  Block::ONE_ORV constant: 1000000000\n"
         "  Number of spendable UTXOs: 1\n"
         "  Current blockchain height: 200\n"
         "  First 5 spendable UTXOs:\n"
         "    [0] Amount: 10.000000000 ORV, Confirmations: 200/200, Coinbase: Yes, Height: 1\n",
         true},
        {"nothing mature yet", alice, bob, kOrv, kFee,
         "[ERROR Node] Insufficient spendable funds. Available: 0.000000000 ORV, needed: 1.002000000 ORV\n"
         "[DEBUG BALANCE MISMATCH]\n"
         "  Available amount (orvlings): 0\n"
         "  Requested amount (orvlings): 1000000000\n"
         "  Fee (orvlings): 2000000\n"
         "  Total needed (orvlings): 1002000000\n"
         "  Block::ONE_ORV constant: 1000000000\n"
         "  Number of spendable UTXOs: 0\n"
         "  Current blockchain height: 199\n"
         "  First 5 spendable UTXOs:\n",
         true, 199},
        {"wallet owning nothing", &ecdsaOnlyWallet(), bob, kOrv, kFee, "  Number of spendable UTXOs: 0\n", true},
    };
}

class SendRefusal : public SendTransactionTest, public testing::WithParamInterface<Refusal> {};

TEST_P(SendRefusal, WritesItsReasonAndAdmitsNothing) {
    const Refusal& refusal = GetParam();
    openOnMatureChain(refusal.chainHeight);
    std::string log;
    EXPECT_FALSE(send(*refusal.payer, refusal.recipient, refusal.amount, refusal.fee, &log));
    // Rows that compare the whole log also prove that nothing else was written before the refusal;
    // the others look for their part within longer output.
    if (refusal.logContains) {
        EXPECT_TRUE(contains(log, refusal.log)) << log;
    } else {
        EXPECT_EQ(log, refusal.log);
    }
    expectNothingAdmitted();
}

INSTANTIATE_TEST_SUITE_P(Table, SendRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             // gtest accepts only letters, digits and underscores in test names,
                             // so "amount 0" becomes "amount_0". Two row names must not become
                             // equal this way, because duplicates are rejected.
                             std::string name;
                             for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// ---- Coin selection (an ECDSA-only wallet stops right after it) ------------------

TEST_F(SendTransactionTest, SelectsTheLargestCoinAloneOrTheLargestUntilCovered) {
    const std::string owner = ecdsaOnlyWallet().getAddress();
    // The largest coin is neither first nor last, so taking coins in set order would give other
    // totals than those expected below.
    installBase(coinsOf(owner, {3 * kOrv, 5 * kOrv, kOrv}));
    const std::string noSphincs =
        "[ERROR Node] This network requires a hybrid wallet with SPHINCS+ keys. Transaction not created.\n";

    std::string log;
    // Amount and fee come to exactly 4 ORV. The coins of 3 and 1 would match that without change,
    // yet the single coin of 5 is taken.
    EXPECT_FALSE(send(ecdsaOnlyWallet(), addressOf(1), 4 * kOrv - kFee, kFee, &log));
    EXPECT_TRUE(contains(log, "[UTXO Selection] [OK] Single UTXO covers amount: 5 ORV\n" + noSphincs)) << log;

    std::vector<std::string> progress;
    // Now 6 ORV are needed and no coin is enough. The coin of 5 comes first, then the one of 3; at
    // 8 the target is reached and the coin of 1 stays untouched.
    EXPECT_FALSE(send(ecdsaOnlyWallet(), addressOf(1), 6 * kOrv - kFee, kFee, &log, &progress));
    EXPECT_TRUE(contains(log,
                         "[UTXO Selection] Using multi-UTXO greedy (largest-first) - collecting all needed UTXOs\n"
                         "[UTXO Selection] Selected 2 UTXOs, collected: 8 ORV\n"
                         "[UTXO Selection] [OK] Target reached with 2 UTXOs\n" +
                             noSphincs))
        << log;
    // Entries 0 and 1 are the state check and the start of selection, so the first count sits at
    // index 2.
    EXPECT_EQ(progress[2], "Selecting UTXOs 2, collected: 8.000000 ORV...");
    expectNothingAdmitted();
}

// Another thread must be able to take every chain-state lock while the
// callback runs: a display that calls back into the node cannot deadlock.
TEST_F(SendTransactionTest, ProgressRunsOnTheCallingThreadWithNoChainStateLockHeld) {
    installBase(coinsOf(ecdsaOnlyWallet().getAddress(), {3 * kOrv, 5 * kOrv, kOrv}));
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> seen;
    const Node::ProgressCallback progress = [&](const std::string& text) {
        EXPECT_EQ(std::this_thread::get_id(), caller) << text;
        // The locks are tried from another thread because a thread that tries a mutex it already
        // holds gets undefined behaviour, or success if the mutex is recursive. std::launch::async
        // is needed since the default policy may run the lambda on the calling thread inside
        // get(). try_to_lock turns a held lock into a failed check instead of a hang.
        const bool free = std::async(std::launch::async, [&] {
                              std::unique_lock chain(node->chainMutex, std::try_to_lock);
                              std::unique_lock utxo(node->utxoMutex, std::try_to_lock);
                              std::unique_lock mempool(node->mempoolMutex, std::try_to_lock);
                              return chain.owns_lock() && utxo.owns_lock() && mempool.owns_lock();
                          }).get();
        EXPECT_TRUE(free) << text;
        seen.push_back(text);
    };
    const orvane::test::StderrCapture quiet;
    EXPECT_FALSE(node->sendTransaction(ecdsaOnlyWallet(), addressOf(1), 6 * kOrv - kFee, kFee, progress, ""));
    // Without this count the test would also pass if the callback were never called. Two coins are
    // needed for 6 ORV, which brings in the selection step as well.
    EXPECT_EQ(seen.size(), 4U) << "state check, selection start, one selection step, building";
}

TEST_F(SendTransactionTest, SkipsCoinsThatThePoolSpends) {
    const std::string owner = ecdsaOnlyWallet().getAddress();
    const UTXOSet coins = coinsOf(owner, {5 * kOrv, 3 * kOrv});
    installBase(coins);
    // The first entry is the 5 ORV coin, and the pooled spend pays bob, so the owner gains nothing
    // from it. Were that spend ignored, the 5 ORV coin would be selected; instead the log must
    // name the coin of 3.
    orvane::test::stuffPool(*node, {orvane::test::cheapSpend({coins.begin()->first}, {{addressOf(1), kOrv}})});

    std::string log;
    EXPECT_FALSE(send(ecdsaOnlyWallet(), addressOf(1), kOrv, kFee, &log));
    EXPECT_TRUE(contains(log, "[UTXO Selection] [OK] Single UTXO covers amount: 3 ORV\n")) << log;
}

TEST_F(SendTransactionTest, StopsAtOneThousandInputsWithTheInternalErrorLines) {
    const std::string owner = ecdsaOnlyWallet().getAddress();
    UTXOSet coins;
    // The 1001 coins of 1000000 hold 1001000000 in total, so the funds check passes for a need of
    // 1000000001. The first 1000 inputs reach 1000000000, one orvling short, and the input limit
    // forbids the last coin. The log shows "1 ORV" for both sums because the difference is lost in
    // rounding.
    for (int i = 0; i < 1001; ++i) coins[{std::string(64, 'c'), i}] = UTXOInfo{1000000, owner, kMatureHeight, false, false};
    installBase(coins);

    std::string log;
    std::vector<std::string> progress;
    EXPECT_FALSE(send(ecdsaOnlyWallet(), addressOf(1), 1000000001 - kFee, kFee, &log, &progress));
    EXPECT_TRUE(contains(log,
                         "[UTXO Selection] Selected 1000 UTXOs, collected: 1 ORV\n"
                         "[UTXO Selection] Reached HARDCORE_MAX_TX_INPUTS limit (1000 inputs). Stopping selection.\n"
                         "[UTXO Selection] [X] INTERNAL ERROR: Need 1 ORV but collected only 1 ORV with 1000 inputs\n"
                         "[BUG] This should not happen if availableAmount check passed!\n"))
        << log;
    EXPECT_EQ(progress.back(), "[X] Internal error in UTXO selection. Please report this bug.");
    // The start text "Selecting UTXOs for transaction (5%)" has the same beginning, so the ending
    // is tested too and only the counts remain: 1000 / 50 = 20.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const std::string& text) { return text.starts_with("Selecting UTXOs ") && text.ends_with(" ORV..."); }),
              20)
        << "one progress text every 50 inputs";
    expectNothingAdmitted();
}

// ---- Fee priority ------------------------------------------------------------------

TEST_F(SendTransactionTest, FeePriorityTwoDoublesTheQuotedFeeAndOthersKeepIt) {
    const std::string owner = ecdsaOnlyWallet().getAddress();
    installBase(coinsOf(owner, {5 * kOrv, 3 * kOrv, kOrv}));
    // Three inputs cover the amount with the quoted fee (1020000) and 500000 of change, not with twice that fee.
    const int64_t amount = 9 * kOrv - 1020000 - 500000;
    // The amount was worked out from this quote, so a different quote would make the cases below
    // meaningless; the test stops here in that case.
    ASSERT_EQ(node->estimateFeeForAmount(owner, amount), 1020000);

    struct Case {
        Node::FeePriority priority;
        std::string expected;
    };
    const std::string noSphincs = "[ERROR Node] This network requires a hybrid wallet with SPHINCS+ keys.";
    // The fee is read from the refusal, with no signature made. Doubled to 2040000, it brings the
    // need to 9000520000, above the 9000000000 owned, and the shortage report prints it. With the
    // quoted fee the need is 8999500000, selection succeeds and the wallet without SPHINCS+ keys
    // is what stops the payment.
    for (const Case& c : {Case{Node::FeePriority::HIGH, "  Fee (orvlings): 2040000\n"},
                          Case{Node::FeePriority::NORMAL, noSphincs}, Case{Node::FeePriority::LOW, noSphincs}}) {
        const std::string log = orvane::test::stderrOf([&] {
            EXPECT_FALSE(node->sendTransaction(ecdsaOnlyWallet(), addressOf(1), amount, c.priority, {}, ""));
        });
        EXPECT_TRUE(contains(log, c.expected)) << static_cast<int>(c.priority) << "\n" << log;
    }

    const std::string log = orvane::test::stderrOf(
        [&] { EXPECT_FALSE(node->sendTransaction(ecdsaOnlyWallet(), addressOf(1), 0, Node::FeePriority::HIGH, {}, "")); });
    EXPECT_TRUE(contains(log, "[ERROR Node] Bad amount/fee.\n")) << "an amount of 0 passes a fee of 0 and is refused";
}

// ---- State repair before selection ---------------------------------------------------

TEST_F(SendTransactionTest, RepairsADriftedStateBeforeSelecting) {
    openOnMatureChain();
    {
        // The inner scope releases both locks before send is called, since the node takes them
        // itself while it checks and selects.
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        // Removing one entry makes the set disagree with the stored chain, which is the drift to
        // be repaired.
        node->utxoSet.erase(node->utxoSet.begin());
    }
    std::string log;
    std::vector<std::string> progress;
    // The payer owns nothing on this chain, so the payment fails in any case. The repair comes
    // before selection and is visible without a signature.
    EXPECT_FALSE(send(ecdsaOnlyWallet(), addressOf(1), kOrv, kFee, &log, &progress));
    EXPECT_TRUE(contains(log, "[TX STATE] Active state repaired before UTXO selection.\n")) << log;
    ASSERT_GE(progress.size(), 2U);
    EXPECT_EQ(progress[1], "Blockchain state restored. Recalculating spendable balance...");
    const std::lock_guard utxoLock(node->utxoMutex);
    // The whole set is compared with the chain's own, so a repair that restored the entry but
    // disturbed others would fail.
    EXPECT_EQ(node->utxoSet, chainPayingAlice(200).utxoSet());
}

// ---- Outputs, validation and the light-wallet base (one signature each) ---------------

TEST_F(SendTransactionTest, ChangeBelowDustJoinsTheFeeAndFromDustOnIsPaidBack) {
    const Wallet& alice = fixtureWallet(0);
    installBase(coinsOf(addressOf(0), {10 * kOrv, 5 * kOrv}));

    std::string log;
    // Only the 10 ORV coin is large enough. It leaves 99999, one below the limit, so the miner
    // gets 2000000 + 99999 = 2099999 and there is no change output.
    ASSERT_TRUE(send(alice, addressOf(1), 10 * kOrv - kFee - 99999, kFee, &log)) << log;
    EXPECT_TRUE(contains(log, "[DUST FIX] Change 99999 orvlings is below dust limit (100000). Adding to miner fee "
                              "instead of creating unspendable output.\n"));
    EXPECT_TRUE(contains(log, "[DEBUG sendTransaction] Outputs: 1\n"));

    // The first payment holds the 10 ORV coin in the pool and returned no change, so the 5 ORV
    // coin is what remains. Its change is exactly 100000, which is no longer dust.
    ASSERT_TRUE(send(alice, addressOf(1), 5 * kOrv - kFee - 100000, kFee, &log)) << log;
    const std::vector<Transaction> pool = node->getPendingTransactions();
    ASSERT_EQ(pool.size(), 2U);
    EXPECT_EQ(pool[0].outputs.size(), 1U);
    EXPECT_EQ(pool[1].outputs, (std::vector<TransactionOutput>{{5 * kOrv - kFee - 100000, addressOf(1)},
                                                               {100000, addressOf(0)}}));
}

TEST_F(SendTransactionTest, FeeBelowTheSizeMinimumIsRefusedByItsOwnValidation) {
    installBase(coinsOf(addressOf(0), {10 * kOrv}));
    std::string log;
    // A fee of 20000 just meets the early minimum, where 19999 is refused in the table above, but
    // lies far below the 1020000 that a one-input payment needs by its size. The payment is
    // therefore built and signed before validation turns it down.
    EXPECT_FALSE(send(fixtureWallet(0), addressOf(1), kOrv, 20000, &log));
    EXPECT_TRUE(contains(log, "[ERROR Node] Transaction failed validation before mempool.\n")) << log;
    expectNothingAdmitted();
}

TEST_F(SendTransactionTest, BuildsFromTheLightWalletStateWhileItLeadsTheChain) {
    // The local set is empty, so a payment built from it would end with insufficient funds;
    // success below can come only from the light-wallet set.
    installBase({});
    {
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        node->lightWalletUtxoSet = coinsOf(addressOf(0), {10 * kOrv});
        // The height becomes 1050, above the local tip of 1000. That lead is what makes the node
        // use this state, and the log must name the same height.
        node->lightWalletHeight = kMempoolBaseHeight + 50;
        node->lightWalletBlockHash = std::string(64, 'e');
    }
    std::string log;
    ASSERT_TRUE(send(fixtureWallet(0), addressOf(1), kOrv, kFee, &log)) << log;
    EXPECT_TRUE(contains(log, "[LIGHT WALLET] Transaction built from authenticated state at block #1050; full peers "
                              "will independently validate it before relay.\n"));
    // The payment is relayed although the local set does not know the coin it spends.
    EXPECT_EQ(network.broadcastTransactions().size(), 1U);
}

}  // namespace
