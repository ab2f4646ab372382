// The judge of ordinary transactions: every refusal with its line, the view
// left untouched by a refusal and changed by an acceptance, and the change
// flags of the new outputs. The signed fixtures are made once for the program.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/node_fixture.h"
#include "testkit/ClockSeam.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::testkit::addressOf;
using orvane::testkit::Coin;
using orvane::testkit::coinOf;
using orvane::testkit::fixtureWallet;
using orvane::testkit::refreshId;
using orvane::testkit::resign;
using orvane::testkit::signSpend;
using orvane::testkit::SpendPlan;
using orvane::test::stderrOf;
using orvane::testkit::viewOf;

// Heights are compared through these two. An output's confirmations are kReference - height + 1,
// so one created at height 995 has 999 - 995 + 1 = 5, and one created in the judged block itself
// has 0.
constexpr int kHeight = 1000;          // the block that would hold the transactions
constexpr int kReference = kHeight - 1;
constexpr int64_t kNow = 1789500000;
// The largest amount that fits: adding any positive amount to it overflows, which is what the two
// overflow rows need.
constexpr int64_t kMaxAmount = std::numeric_limits<int64_t>::max();

// Charges 20000 for each started 1000 bytes, rounding up: 50700 bytes count as 51 and cost
// 1020000, 51000 bytes cost the same, and 51001 bytes cost 1040000.
int64_t minimumFee(uint64_t size) { return static_cast<int64_t>((size + 999) / 1000) * 20000; }

// Adds without an overflow check, so it suits only the small amounts of the fixtures.
int64_t sumOf(const std::vector<TransactionOutput>& outputs) {
    int64_t sum = 0;
    for (const TransactionOutput& output : outputs) sum += output.amount;
    return sum;
}

// Signs the plan with its output `change` adjusted until the fee is exactly
// the minimum for the signed size (signature lengths vary by a byte or two).
Transaction payingExactMinimumFee(SpendPlan plan, size_t change) {
    int64_t inputs = 0;
    for (const Coin& coin : plan.coins) inputs += coin.info.amount;
    // The fee depends on the signed size, which is known only after signing, so each round signs,
    // measures and corrects. For the single fixture the change starts at 0 and the excess is
    // 8000000 - 2000000 - 1020000 = 4980000. That goes to the change, and the next signing returns
    // if its size still asks for the same minimum.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Transaction tx = signSpend(plan);
        const int64_t excess = inputs - sumOf(plan.outputs) - minimumFee(tx.encodedSize());
        if (excess == 0) return tx;
        // The excess is negative when the fee is too low, and then this takes from the change. The
        // changed amount makes the signatures just made useless, hence the new signing in the next
        // round.
        plan.outputs[change].amount += excess;
    }
    // Stops the program's fixtures from being built on a wrong fee, since the exact-fee tests rest
    // on an excess of 0.
    throw std::runtime_error("fee did not settle");
}

// Holds pointers to the fixture wallets, not copies. Callers list the identities in the order of
// the transaction's witness table, so {0, 1} goes with alice's key first and bob's second.
std::vector<const Wallet*> signers(std::initializer_list<size_t> which) {
    std::vector<const Wallet*> wallets;
    for (const size_t w : which) wallets.push_back(&fixtureWallet(w));
    return wallets;
}

// Sets only coins and outputs. The timestamp stays at the plan's default, so the time tests
// measure from the signed transaction's own timestamp instead of a constant.
SpendPlan plan(std::vector<Coin> coins, std::vector<TransactionOutput> outputs) {
    SpendPlan made;
    made.coins = std::move(coins);
    made.outputs = std::move(outputs);
    return made;
}

// The shared fixtures: coins of identity 0 (alice) and 1 (bob) that are
// mature at kReference, and transactions that spend them.
struct Fixtures {
    // The digit is repeated to form the coin's transaction id and the next number is its output
    // index, so the expected lines name alice1 as 11111111:0 and alice2 as 22222222:1. The two are
    // worth 8000000 together.
    Coin alice1 = coinOf(0, '1', 0, 5000000, kReference - 100);
    Coin alice2 = coinOf(0, '2', 1, 3000000, kReference - 100);
    Coin bob1 = coinOf(1, '3', 0, 4000000, kReference - 100);

    // Alice pays bob and herself, at exactly the minimum fee.
    Transaction single;
    // Alice and bob pay carol and each other.
    Transaction shared;

    // The coins above are initialised before this body runs, so the plans can use them. The shared
    // spend takes in 9000000 and pays out 6000000; its fee of 3000000 covers up to 150 started
    // kilobytes, enough for two witnesses without any settling.
    Fixtures() {
        single = payingExactMinimumFee(plan({alice1, alice2}, {{addressOf(1), 2000000}, {addressOf(0), 0}}), 1);
        shared = signSpend(
            plan({alice1, bob1}, {{addressOf(2), 3000000}, {addressOf(0), 2000000}, {addressOf(1), 1000000}}));
    }

    // Builds a new view on each call, because an accepted transaction changes the view it is
    // judged against.
    [[nodiscard]] UTXOSet singleView() const { return viewOf({alice1, alice2}); }
};

// Signing happens at the first call and the result is const, so tests and rows copy a transaction
// before they edit it.
const Fixtures& fixtures() {
    static const Fixtures made;
    return made;
}

class TransactionValidationTest : public orvane::test::NodeFixture {
protected:
    // Every test gets a node of its own, so a test that overwrites latestBlock does not disturb
    // the others.
    void SetUp() override { node = openNodeQuietly(); }

    // Validates and returns what the call wrote to stderr; `accepted` gets the result.
    std::string judge(const Transaction& tx, UTXOSet& view, bool& accepted, int height = kHeight, int64_t now = kNow) {
        // The result leaves through the captured reference because stderrOf returns the text. If
        // validation throws, the exception passes through and `accepted` keeps its former value.
        return stderrOf([&] { accepted = node->isTransactionValid(tx, view, height, now); });
    }

    std::unique_ptr<Node> node;
};

// The length test must come first: with a tail longer than the text the unsigned subtraction would
// wrap around and compare would throw.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One row of the refusal table. It owns its transaction and view, so rows cannot influence each
// other, and `line` is the last line written, with its line break. A row that leaves out `now` is
// judged at kNow.
struct Refusal {
    std::string name;
    Transaction tx;
    UTXOSet view;
    std::string line;
    int64_t now = kNow;
};

// Refusals whose transaction differs from a valid one only in what the
// checks before the signatures look at: no new signatures needed.
std::vector<Refusal> structuralRefusals() {
    const Fixtures& f = fixtures();
    std::vector<Refusal> cases;
    const auto add = [&](std::string name, Transaction tx, UTXOSet view, std::string line, int64_t now = kNow) {
        cases.push_back({std::move(name), std::move(tx), std::move(view), std::move(line), now});
    };
    // Edits a copy of the valid single spend and renews its id, since otherwise the row could be
    // refused for its id and not for the rule it is about. The signatures are not renewed.
    const auto edited = [&](auto&& edit) {
        Transaction tx = f.single;
        edit(tx);
        refreshId(tx);
        return tx;
    };

    Transaction tampered = f.single;
    // Swapping 0 for 1, and anything else for 0, changes the digit in every case and keeps the id
    // lower-case hex. It bypasses `edited`, whose new id would undo the tampering.
    tampered.id[0] = tampered.id[0] == '0' ? '1' : '0';
    add("tampered id", tampered, f.singleView(), "[ERROR] Transaction ID mismatch (tampered tx).\n");

    // With now at timestamp - 7201 the transaction lies 7201 s ahead, one second past the
    // allowance; BoundariesOfTimeAndMaturityPass covers the 7200 that is still accepted.
    add("timestamp beyond now + 7200", f.single, f.singleView(),
        "[REJECT Tx] Invalid or excessively future transaction timestamp.\n", f.single.timestamp - 7201);
    // The test sets the chain clock 7201 s before the timestamp.
    add("now 0 reads the clock", f.single, f.singleView(),
        "[REJECT Tx] Invalid or excessively future transaction timestamp.\n", 0);

    // The encoder never writes more witnesses than inputs, so the size rule refuses first.
    add("more witnesses than inputs", edited([](Transaction& tx) {
            // Two extra witnesses make three for two inputs. A single extra one would only equal
            // the number of inputs, which this rule allows.
            tx.witnesses.push_back(tx.witnesses[0]);
            tx.witnesses.push_back(tx.witnesses[0]);
        }),
        f.singleView(),
        "[REJECT Tx] Cannot serialize transaction: ATTACK_DETECTED: invalid grouped transaction witness count\n");

    // These fail on the form of the signature, before it is verified: the expected line says
    // non-canonical, not invalid.
    for (const auto& [name, signature] : {std::pair<const char*, std::string>{"upper-case ECDSA", "3006020101020101A0"},
                                          {"odd-length ECDSA", "3006020101020101a"},
                                          {"empty ECDSA", ""}}) {
        add(name, edited([&](Transaction& tx) { tx.witnesses[0].ecdsaSignature = signature; }), f.singleView(),
            "[REJECT Tx] Non-canonical ECDSA witness signature.\n");
    }
    add("short SPHINCS+ signature", edited([](Transaction& tx) { tx.witnesses[0].pqSignature.pop_back(); }),
        f.singleView(), "[REJECT Tx] Non-canonical hybrid witness.\n");
    add("upper-case hybrid key", edited([](Transaction& tx) {
            std::string& key = tx.witnesses[0].hybridPublicKey;
            // A letter is raised to upper case ('c' becomes 'C'), and a digit, which sorts below
            // 'a', is replaced by 'F'. Either way the key holds an upper-case letter, whatever key
            // the wallet has.
            key[150] = key[150] >= 'a' ? static_cast<char>(key[150] - 'a' + 'A') : 'F';
        }),
        f.singleView(), "[REJECT Tx] Non-canonical hybrid witness.\n");

    // Two witnesses with one key, each named by an input: refused before any signature.
    Transaction duplicateOwner = edited([](Transaction& tx) {
        tx.witnesses.push_back(tx.witnesses[0]);
        tx.inputs[1].witnessIndex = 1;
    });
    add("duplicate owner", duplicateOwner, f.singleView(), "[REJECT Tx] Duplicate owner in grouped witness table.\n");

    // The length of 64 is right, so only the case of the letters can be refused.
    Transaction upperReference = edited([](Transaction& tx) { tx.inputs[1].previousTxId = std::string(64, 'A'); });
    add("upper-case input reference", upperReference, f.singleView(), "[REJECT Tx] Non-canonical input reference.\n");

    add("duplicate input", edited([](Transaction& tx) { tx.inputs[1] = tx.inputs[0]; }), f.singleView(),
        "[ERROR] Duplicate input in transaction: " + std::string(64, '1') + ":0\n");

    // The view lacks alice2, the coin of the second input, so the line names that input by the
    // first eight characters of its id and its index.
    add("missing input", f.single, viewOf({f.alice1}), "[ERROR] Input UTXO not found: 22222222:1\n");

    UTXOSet immatureCoinbase = f.singleView();
    immatureCoinbase[f.alice2.outpoint].isCoinbase = true;
    // Height 801 gives 999 - 801 + 1 = 199 confirmations, where a coinbase needs 200.
    immatureCoinbase[f.alice2.outpoint].height = kReference - 198;
    add("coinbase one confirmation short", f.single, immatureCoinbase,
        "[ERROR] Spending immature UTXO (coinbase=1) conf=199 need=200\n");

    UTXOSet immatureOrdinary = f.singleView();
    // Height 995 gives 5 confirmations, where an ordinary output needs 6.
    immatureOrdinary[f.alice1.outpoint].height = kReference - 4;
    add("ordinary output one confirmation short", f.single, immatureOrdinary,
        "[ERROR] Spending immature UTXO (coinbase=0) conf=5 need=6\n");

    UTXOSet unconfirmedOrdinary = f.singleView();
    unconfirmedOrdinary[f.alice1.outpoint].height = kHeight;
    add("non-change mempool output", f.single, unconfirmedOrdinary,
        "[ERROR] Spending immature UTXO (coinbase=0) conf=0 need=6\n");

    UTXOSet changeTooHigh = f.singleView();
    // Change needs 0 confirmations, so height 1000 would still pass; height 1001 gives 999 - 1001
    // + 1 = -1 and falls below even that.
    changeTooHigh[f.alice1.outpoint].height = kHeight + 1;
    changeTooHigh[f.alice1.outpoint].isChange = true;
    add("change output above the next block", f.single, changeTooHigh,
        "[ERROR] Spending immature UTXO (coinbase=0) conf=-1 need=0\n");

    UTXOSet wrongOwner = f.singleView();
    // Only the view changes here. The transaction and its signatures stay valid, but alice's
    // witness no longer fits the owner recorded for the second input.
    wrongOwner[f.alice2.outpoint].owner = addressOf(1);
    add("output owned by someone else", f.single, wrongOwner,
        "[ERROR] Grouped witness does not match UTXO owner for 22222222:1\n");

    UTXOSet overflowing = f.singleView();
    // The first input alone fits; adding the second one's 3000000 exceeds the 64-bit range.
    overflowing[f.alice1.outpoint].amount = kMaxAmount;
    add("input sum overflow", f.single, overflowing, "[ERROR] Input sum overflow.\n");

    Transaction badEcdsa = f.single;
    // A real signature by the right key over another text, so it passes the check of form and
    // fails only when verified.
    badEcdsa.witnesses[0].ecdsaSignature = orvane::testkit::ecdsaSignatureOf(0, std::string(64, 'e'));
    refreshId(badEcdsa);
    add("ECDSA signature of another message", badEcdsa, f.singleView(),
        "[REJECT Tx] Invalid grouped ECDSA signature.\n");

    // Flipping a bit keeps the length, so the form check passes and verification itself has to
    // refuse it.
    Transaction badSphincs = edited([](Transaction& tx) { tx.witnesses[0].pqSignature[4000] ^= 0x01; });
    add("SPHINCS+ signature with one bit flipped", badSphincs, f.singleView(),
        "[REJECT Tx] Invalid grouped SPHINCS+ signature.\n");

    // A later unused witness is reported only after the earlier witness's signatures.
    Transaction unusedAfterBad = edited([](Transaction& tx) {
        // Both inputs still name witness 0, which leaves bob's witness unused. The replaced ECDSA
        // signature has an acceptable form but does not verify, so the expected line shows which
        // of the two faults is met first.
        tx.witnesses.push_back(fixtures().shared.witnesses[1]);
        tx.witnesses[0].ecdsaSignature = "3006020101020101";
    });
    add("bad witness before an unused one", unusedAfterBad, f.singleView(),
        "[REJECT Tx] Invalid grouped ECDSA signature.\n");
    return cases;
}

// Refusals of the output, sum and fee rules, which run after the signatures:
// each transaction is signed again after its outputs changed.
std::vector<Refusal> signedRefusals() {
    const Fixtures& f = fixtures();
    std::vector<Refusal> cases;
    // Both inputs belong to alice, so signing as identity 0 is enough. The inputs stay at 8000000,
    // which the rows on sums rely on.
    const auto withOutputs = [&](std::string name, std::vector<TransactionOutput> outputs, std::string line) {
        Transaction tx = f.single;
        tx.outputs = std::move(outputs);
        resign(tx, signers({0}));
        cases.push_back({std::move(name), std::move(tx), f.singleView(), std::move(line)});
    };
    const std::string bob = addressOf(1);
    withOutputs("no outputs", {}, "[REJECT Tx] Transaction has no outputs.\n");
    // Breaks two rules at once; the expected line fixes that the amount is checked before the
    // address.
    withOutputs("zero output before its bad address", {{"XYZ", 0}},
                "[REJECT Tx] Transaction has non-positive output amount.\n");
    withOutputs("upper-case address", {{std::string(40, 'A'), 200000}},
                "[REJECT Tx] Output address must be 40 lowercase hex characters.\n");
    withOutputs("short address", {{bob.substr(1), 200000}},
                "[REJECT Tx] Output address must be 40 lowercase hex characters.\n");
    // The first output sits exactly on the limit and passes, so the refusal comes from the 99999
    // of the second.
    withOutputs("dust output", {{bob, 100000}, {bob, 99999}}, "[REJECT Tx] Dust output.\n");
    withOutputs("output sum overflow", {{bob, kMaxAmount}, {bob, 100000}}, "[REJECT Tx] Output sum overflow.\n");
    withOutputs("outputs above inputs", {{bob, 8000001}},
                "[REJECT Tx] Insufficient funds. Input sum: 8000000, Output sum: 8000001\n");

    // One orvling short of the minimum fee.
    Transaction shortFee = f.single;
    // One more in the change leaves 1019999 where 1020000 is due. The expected line assumes the
    // new signatures keep the size within the same started kilobyte as before.
    shortFee.outputs[1].amount += 1;
    resign(shortFee, signers({0}));
    const int64_t minimum = minimumFee(shortFee.encodedSize());
    cases.push_back({"fee one orvling short", shortFee, f.singleView(),
                     "[REJECT Tx] Fee below serialized-size minimum (" + std::to_string(minimum - 1) + " < " +
                         std::to_string(minimum) + ").\n"});

    // Both inputs name witness 0; witness 1 (bob's, validly signed) authorises nothing.
    Transaction unused = f.single;
    // The witness goes in with its key only; resign then makes the signatures of both witnesses,
    // so nothing but its lack of an input is wrong with it.
    unused.witnesses.push_back(TransactionWitness{"", fixtureWallet(1).getPublicKey(), {}});
    resign(unused, signers({0, 1}));
    cases.push_back({"unused witness", unused, f.singleView(), "[REJECT Tx] Unused grouped witness.\n"});
    return cases;
}

TEST_F(TransactionValidationTest, RefusesEachBrokenRuleWithItsLineAndLeavesTheViewAlone) {
    // Serves the row whose `now` is 0; it has to be in place before that row is judged.
    const orvane::testkit::ScopedChainTime clock(fixtures().single.timestamp - 7201);
    std::vector<Refusal> cases = structuralRefusals();
    for (Refusal& c : signedRefusals()) cases.push_back(std::move(c));
    for (Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const UTXOSet before = c.view;
        // Starts as the opposite of the expected result, so a judgement that never sets it fails
        // the row.
        bool accepted = true;
        const std::string written = judge(c.tx, c.view, accepted, kHeight, c.now);
        EXPECT_FALSE(accepted);
        // Compares only the end, because rows refused late may have written progress lines before
        // the refusal.
        EXPECT_TRUE(endsWith(written, c.line)) << written;
        EXPECT_EQ(written.find("[ACCEPT Tx]"), std::string::npos);
        EXPECT_EQ(c.view, before);
    }
}

TEST_F(TransactionValidationTest, AcceptsAtExactlyTheMinimumFeeAndMarksChange) {
    const Fixtures& f = fixtures();
    UTXOSet view = f.singleView();
    bool accepted = false;
    const std::string written = judge(f.single, view, accepted);
    ASSERT_TRUE(accepted) << written;

    // About 50.7 kB: 51 started kilobytes.
    ASSERT_EQ(minimumFee(f.single.encodedSize()), 1020000);
    EXPECT_EQ(written, "[VALIDATION] 2 inputs authorized by 1 grouped hybrid witness(es).\n"
                       "[ACCEPT Tx] Transaction fee accepted: 1020000 orvlings (0.00102 ORV)\n");
    // Both spent coins are gone and the two outputs are created at kHeight. Output 1 pays alice,
    // the sole owner of the inputs, and so is marked as change (the last flag); its amount is the
    // settled 4980000.
    const UTXOSet expected{
        {{f.single.id, 0}, UTXOInfo{2000000, addressOf(1), kHeight, false, false}},
        {{f.single.id, 1}, UTXOInfo{f.single.outputs[1].amount, addressOf(0), kHeight, false, true}},
    };
    EXPECT_EQ(view, expected);
}

// Outputs 1 and 2 go back to alice and bob, who own the inputs, and still must not be marked as
// change: that mark needs one owner for all inputs.
TEST_F(TransactionValidationTest, OutputsOfTwoOwnersAreNeverChange) {
    const Fixtures& f = fixtures();
    UTXOSet view = viewOf({f.alice1, f.bob1});
    bool accepted = false;
    const std::string written = judge(f.shared, view, accepted);
    ASSERT_TRUE(accepted) << written;
    EXPECT_NE(written.find("[VALIDATION] 2 inputs authorized by 2 grouped hybrid witness(es).\n"), std::string::npos);
    // The two spent coins left the view and the three outputs entered it.
    ASSERT_EQ(view.size(), 3u);
    for (const auto& [outpoint, output] : view) {
        EXPECT_EQ(outpoint.txid, f.shared.id);
        EXPECT_FALSE(output.isChange) << outpoint.toString();
    }
}

TEST_F(TransactionValidationTest, AViewRemembersWhatItSpent) {
    const Fixtures& f = fixtures();
    UTXOSet view = f.singleView();
    bool accepted = false;
    (void)judge(f.single, view, accepted);
    ASSERT_TRUE(accepted);
    // The same view is used again on purpose: the first acceptance removed the inputs, so the
    // repeat stops at the first of them.
    const std::string again = judge(f.single, view, accepted);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(again, "[ERROR] Input UTXO not found: 11111111:0\n");
}

TEST_F(TransactionValidationTest, BoundariesOfTimeAndMaturityPass) {
    const Fixtures& f = fixtures();
    // Takes the view by value, so an acceptance changes only the copy and the caller can go on
    // using its own.
    const auto accepts = [&](UTXOSet view, int64_t now) {
        bool accepted = false;
        (void)judge(f.single, view, accepted, kHeight, now);
        return accepted;
    };
    EXPECT_TRUE(accepts(f.singleView(), f.single.timestamp - 7200));
    {
        const orvane::testkit::ScopedChainTime clock(f.single.timestamp - 7200);
        EXPECT_TRUE(accepts(f.singleView(), 0));
    }

    UTXOSet matureCoinbase = f.singleView();
    matureCoinbase[f.alice1.outpoint].isCoinbase = true;
    // The closest heights that pass, each one block older than its refused counterpart: the
    // coinbase at 800 has 200 confirmations and the ordinary output at 994 has 6.
    matureCoinbase[f.alice1.outpoint].height = kReference - 199;
    matureCoinbase[f.alice2.outpoint].height = kReference - 5;
    EXPECT_TRUE(accepts(matureCoinbase, kNow));

    // Change may be spent in the next block, and even before it is mined.
    UTXOSet unconfirmedChange = f.singleView();
    unconfirmedChange[f.alice1.outpoint].isChange = true;
    // Height 1000 gives 0 confirmations, just what change needs; alice2 at 999 has 1, which would
    // be too few without the change flag.
    unconfirmedChange[f.alice1.outpoint].height = kHeight;
    unconfirmedChange[f.alice2.outpoint].isChange = true;
    unconfirmedChange[f.alice2.outpoint].height = kReference;
    EXPECT_TRUE(accepts(unconfirmedChange, kNow));
}

TEST_F(TransactionValidationTest, ANegativeHeightMeansTheBlockAfterTheTip) {
    const Fixtures& f = fixtures();
    UTXOSet view = f.singleView();
    bool accepted = true;
    node->latestBlock.index = -1;
    // An empty chain gives an exception and not a refusal. The view is used again for the
    // acceptance below, so the throw must leave it unchanged.
    EXPECT_THROW((void)judge(f.single, view, accepted, -1), std::runtime_error) << "an empty chain has no tip";

    // With the tip at kReference the outputs are created at kHeight, and an
    // output created at the tip still lacks confirmations.
    node->latestBlock = Block(kReference, kNow, "tip", std::string(64, '0'));
    node->latestBlock.hash = std::string(64, 'f');
    UTXOSet tooYoung = f.singleView();
    // Gives the same 5 confirmations as with an explicit height of 1000, which shows that they are
    // counted from the tip at 999.
    tooYoung[f.alice1.outpoint].height = kReference - 4;
    EXPECT_EQ(judge(f.single, tooYoung, accepted, -1), "[ERROR] Spending immature UTXO (coinbase=0) conf=5 need=6\n");
    EXPECT_FALSE(accepted);

    (void)judge(f.single, view, accepted, -1);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(view.at(UTXOPointer{f.single.id, 0}).height, kHeight);
}

TEST_F(TransactionValidationTest, ACoinbasePassesWithoutTouchingTheView) {
    // Having no inputs is what makes it a coinbase here. Its bad address and negative amount pass
    // without a line, so acceptance by this call says nothing about a coinbase's outputs.
    Transaction coinbase;
    coinbase.outputs = {{"not even an address", -5}};
    UTXOSet view = fixtures().singleView();
    const UTXOSet before = view;
    bool accepted = false;
    EXPECT_EQ(judge(coinbase, view, accepted), "");
    EXPECT_TRUE(accepted);
    EXPECT_EQ(view, before);
}

TEST_F(TransactionValidationTest, SizeLimitIsTenMebibytesInclusive) {
    // Many witnesses with full-size signatures; only the size rule and the
    // first witness check are reached, so nothing needs to verify.
    const auto sized = [](uint64_t targetSize) {
        Transaction tx;
        tx.timestamp = kNow;
        tx.outputs = {{addressOf(0), 100000}};
        // The signature text "zz" is not hex, so a transaction that passes the size rule is
        // refused at its first witness.
        const TransactionWitness filler{"zz", std::string(194, '0'), std::vector<uint8_t>(49856, 0)};
        while (true) {
            // Each round adds one input and its own witness, about 50 kB, so the limit is reached
            // after about 210 rounds. Both indexes are read before the push, giving 0, 1, 2 and so
            // on, which keeps the inputs distinct and leaves no witness unused.
            tx.inputs.push_back({std::string(64, '1'), static_cast<int32_t>(tx.inputs.size()),
                                 static_cast<uint16_t>(tx.witnesses.size())});
            tx.witnesses.push_back(filler);
            // Gives the id its full length while the size is measured, so the real id set by
            // refreshId at the end does not change the size.
            tx.id = std::string(64, '0');
            if (tx.encodedSize() >= targetSize) break;
        }
        // Trim the last signature to land on the exact size.
        std::vector<uint8_t>& last = tx.witnesses.back().pqSignature;
        // Relies on each signature byte taking one byte of the encoding, so cutting the overshoot
        // from the last signature lands on the target.
        last.resize(last.size() - (tx.encodedSize() - targetSize));
        refreshId(tx);
        return tx;
    };
    // 10 * 1024 * 1024 = 10485760 passes the size rule and fails at the next check, while one byte
    // more is refused for its size.
    const struct {
        uint64_t size;
        std::string line;
    } cases[] = {
        {10485760, "[REJECT Tx] Non-canonical ECDSA witness signature.\n"},
        {10485761, "[REJECT Tx] Serialized transaction size 10485761 exceeds consensus limit.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Transaction tx = sized(c.size);
        // Confirms the size as the node itself measures it, so a change of the encoding shows up
        // here and not as a puzzling refusal line.
        ASSERT_EQ(node->calculateTransactionSize(tx), c.size);
        // An empty view is enough because both refusals come before any input is looked up.
        UTXOSet view;
        bool accepted = true;
        EXPECT_EQ(judge(tx, view, accepted), c.line);
        EXPECT_FALSE(accepted);
    }
}

}  // namespace
