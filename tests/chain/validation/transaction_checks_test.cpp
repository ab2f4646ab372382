// Transaction ids and witness signatures checked ahead on the check pool
// against the same checks made one after another on the validating thread
// (a pool of no workers): over a block of signed spends with a bad
// signature at the first, a middle and the last spend, in the second
// witness of a two-witness spend, at two spends, and with a tampered id,
// both give the same verdict, name the same failing transaction and write
// the same lines; and the pool's checks stay within the life of the
// transactions they read when several walks share it and a walk stops early.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "chain/SignatureCheckPool.h"
#include "chain/validation/TransactionChecks.h"
#include "support/node_fixture.h"
#include "testkit/StoredChain.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"
#include "support/StderrCapture.h"

namespace {

using orvane::testkit::Coin;

// Before any block of the test chain, so that every spend is on time for it.
constexpr int64_t kSpendTime = 1789328322;
constexpr int64_t kCoinAmount = 1000000000;
constexpr int64_t kFee = 4000000;  // enough for a spend of two witnesses (about 100 kB)
constexpr size_t kSpends = 6;
constexpr size_t kTwoWitnessSpend = 3;  // spends coins of identities 0 and 1

// A spendable change output of identity `owner` (change may be spent at once).
Coin changeCoin(size_t owner, char idDigit) {
    Coin coin = orvane::testkit::coinOf(owner, idDigit, 0, kCoinAmount, 0);
    coin.info.isChange = true;
    return coin;
}

// The coins of each spend: one of identity 0, or for kTwoWitnessSpend one of
// identity 0 and one of identity 1 (two grouped witnesses).
std::vector<std::vector<Coin>> coinsOfSpends() {
    std::vector<std::vector<Coin>> coins;
    for (size_t s = 0; s < kSpends; ++s) {
        std::vector<Coin> own = {changeCoin(0, static_cast<char>('a' + s))};
        if (s == kTwoWitnessSpend) own.push_back(changeCoin(1, '9'));
        coins.push_back(own);
    }
    return coins;
}

// Signed once for the whole program: SPHINCS+ signing is slow.
const std::vector<Transaction>& signedSpends() {
    static const std::vector<Transaction> spends = [] {
        std::vector<Transaction> made;
        for (const std::vector<Coin>& coins : coinsOfSpends()) {
            const int64_t paid = kCoinAmount * static_cast<int64_t>(coins.size()) - kFee;
            made.push_back(orvane::testkit::signSpend({.coins = coins,
                                                       .outputs = {{paid, orvane::testkit::addressOf(2)}},
                                                       .timestamp = kSpendTime,
                                                       .message = {}}));
        }
        return made;
    }();
    return spends;
}

enum class Scheme { Ecdsa, Sphincs };

// One signature made invalid: spend `spend`, its witness `witness` (which
// identity `witness` signed).
struct Spoil {
    size_t spend;
    size_t witness;
    Scheme scheme;
};

void spoil(Transaction& tx, const Spoil& where) {
    TransactionWitness& witness = tx.witnesses[where.witness];
    if (where.scheme == Scheme::Ecdsa) {
        witness.ecdsaSignature = orvane::testkit::ecdsaSignatureOf(where.witness, "not the signing hash");
    } else {
        witness.pqSignature[1000] ^= 0x01;
    }
    orvane::testkit::refreshId(tx);
}

struct SpoilCase {
    const char* name;
    std::vector<Spoil> spoils;
    std::optional<size_t> firstBadSpend;  // none: the block is valid
    const char* refusal;                  // the line that refuses it
    bool named = true;                    // whether the spend is named through failedTxId
    bool tamperId = false;                // the first bad spend's id is not its own
};

const std::vector<SpoilCase>& spoilCases() {
    static const std::vector<SpoilCase> cases = {
        {"all valid", {}, std::nullopt, nullptr},
        {"ECDSA of the first spend", {{0, 0, Scheme::Ecdsa}}, 0, "[REJECT Tx] Invalid grouped ECDSA signature."},
        {"SPHINCS+ of a middle spend", {{2, 0, Scheme::Sphincs}}, 2, "[REJECT Tx] Invalid grouped SPHINCS+ signature."},
        {"SPHINCS+ of the last spend", {{kSpends - 1, 0, Scheme::Sphincs}}, kSpends - 1,
         "[REJECT Tx] Invalid grouped SPHINCS+ signature."},
        {"second witness of a spend", {{kTwoWitnessSpend, 1, Scheme::Ecdsa}}, kTwoWitnessSpend,
         "[REJECT Tx] Invalid grouped ECDSA signature."},
        {"two bad spends: the earlier one is named", {{4, 0, Scheme::Ecdsa}, {1, 0, Scheme::Sphincs}}, 1,
         "[REJECT Tx] Invalid grouped SPHINCS+ signature."},
        {"a tampered id before a bad signature", {{4, 0, Scheme::Ecdsa}}, 2,
         "[VALIDATION] [X] FAILED: Tx id mismatch (tampered tx).", false, true},
    };
    return cases;
}

// The lines of a report without the time stamps that some of them carry.
std::vector<std::string> withoutTimes(const std::vector<std::string>& lines) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\])");
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(std::regex_replace(line, stamp, "[time]"));
    return out;
}

class TransactionChecksTest : public orvane::test::NodeFixture {
protected:
    void SetUp() override {
        chain.addBlocks(3);
        editStore([&](ChainStore& store) {
            for (const Block& block : chain.blocks()) orvane::testkit::writeActiveBlock(store, block);
        });
        node = openNodeQuietly();
        before = chain.utxoSet();
        for (const std::vector<Coin>& coins : coinsOfSpends()) {
            for (const Coin& coin : coins) before[coin.outpoint] = coin.info;
        }
    }

    // Block 4 carrying the spends, sealed and mined as valid apart from its signatures.
    [[nodiscard]] Block blockWith(const std::vector<Transaction>& spends) const {
        Block block = chain.makeNextBlock();
        block.transactions.front().outputs[0].amount += kFee * static_cast<int64_t>(spends.size());
        orvane::testkit::refreshId(block.transactions.front());
        block.transactions.insert(block.transactions.end(), spends.begin(), spends.end());
        block.finalizeMerkleRoot();
        UTXOSet after = before;
        node->applyBlockToUTXOSet(block, after);
        block.stateRoot = Node::calculateUtxoRoot(after);
        orvane::testkit::mineBlock(block);
        return block;
    }

    struct Verdict {
        bool valid = false;
        std::string failedTxId;
        std::vector<std::string> lines;
    };

    // isBlockValid with the node's check pool holding `workers` threads.
    Verdict judge(const Block& block, unsigned workers) {
        node->signatureCheckPool = std::make_unique<SignatureCheckPool>(workers);
        Verdict verdict;
        UTXOSet utxo = before;
        const orvane::test::StderrCapture capture;
        verdict.valid = node->isBlockValid(block, chain.tip(), utxo, &verdict.failedTxId);
        verdict.lines = withoutTimes(capture.lines());
        return verdict;
    }

    orvane::testkit::ChainBuilder chain;
    std::unique_ptr<Node> node;
    UTXOSet before;
};

TEST_F(TransactionChecksTest, ChecksAheadOnThePoolGiveTheSerialVerdictFailingSpendAndLines) {
    // The first judgement would read the window's stored blocks into the
    // node's recent headers, and the block decoder writes lines of its own.
    {
        const orvane::test::StderrCapture quiet;
        (void)ChainHelpers::medianTimePast(node.get(), chain.height(), nullptr);
    }
    const std::vector<Transaction>& valid = signedSpends();
    for (const SpoilCase& row : spoilCases()) {
        SCOPED_TRACE(row.name);
        std::vector<Transaction> spends = valid;
        for (const Spoil& where : row.spoils) spoil(spends[where.spend], where);
        if (row.tamperId) {
            char& last = spends[*row.firstBadSpend].id.back();
            last = last == '0' ? '1' : '0';
        }
        const Block block = blockWith(spends);

        const Verdict serial = judge(block, 0);
        const Verdict ahead = judge(block, 4);
        EXPECT_EQ(ahead.valid, serial.valid);
        EXPECT_EQ(ahead.failedTxId, serial.failedTxId);
        EXPECT_EQ(ahead.lines, serial.lines);

        EXPECT_EQ(serial.valid, !row.firstBadSpend.has_value()) << ::testing::PrintToString(serial.lines);
        if (!row.firstBadSpend) continue;
        const auto refusal = std::find(serial.lines.begin(), serial.lines.end(), row.refusal);
        ASSERT_NE(refusal, serial.lines.end());
        if (!row.named) {
            EXPECT_EQ(serial.failedTxId, "");
            continue;
        }
        const std::string& failedId = spends[*row.firstBadSpend].id;
        EXPECT_EQ(serial.failedTxId, failedId);
        ASSERT_NE(refusal + 1, serial.lines.end());
        EXPECT_EQ(*(refusal + 1), "[VALIDATION] [X] FAILED: Transaction " + failedId.substr(0, 8) + " is invalid.");
    }
}

// Several walks over their own transactions at once on one pool, each
// stopping after its first verdict and dropping its transactions at once:
// every verdict is right, and no check outlives the walk that started it.
TEST(TransactionChecksOnSharedPool, WalksThatStopEarlyWithdrawTheirChecks) {
    const std::vector<Transaction>& valid = signedSpends();
    SignatureCheckPool pool(3);
    std::vector<std::thread> walks;
    std::vector<int> firstValid(4, -1);
    for (size_t w = 0; w < firstValid.size(); ++w) {
        walks.emplace_back([&, w] {
            auto transactions = std::make_unique<std::vector<Transaction>>(valid);
            if (w % 2 == 1) spoil((*transactions)[0], {0, 0, Scheme::Sphincs});
            {
                TransactionChecks checks(pool, *transactions);
                const WitnessVerdict* verdict = checks.verdict((*transactions)[0], 0);
                firstValid[w] = verdict != nullptr && verdict->ecdsaValid && verdict->pqValid ? 1 : 0;
            }
            transactions.reset();
        });
    }
    for (std::thread& walk : walks) walk.join();
    EXPECT_EQ(firstValid, (std::vector<int>{1, 0, 1, 0}));
}

// A transaction that is not an element of the list itself (a copy), and
// one whose id calculation throws, have nothing made ahead: the caller
// makes it on its own, and throws where a serial check throws.
TEST(TransactionChecksOnSharedPool, NothingIsMadeAheadForACopyOrAnIdThatThrows) {
    std::vector<Transaction> list = {signedSpends()[0], signedSpends()[1]};
    list[1].outputs.resize(Transaction::HARDCORE_MAX_TX_OUTPUTS + 1, list[1].outputs[0]);
    ASSERT_ANY_THROW((void)list[1].calculateId());
    SignatureCheckPool pool(1);
    TransactionChecks checks(pool, list);

    const Transaction copy = list[0];
    EXPECT_EQ(checks.id(copy), nullptr);
    EXPECT_EQ(checks.verdict(copy, 0), nullptr);
    ASSERT_NE(checks.id(list[0]), nullptr);
    EXPECT_EQ(*checks.id(list[0]), list[0].id);
    EXPECT_NE(checks.verdict(list[0], 0), nullptr);
    EXPECT_EQ(checks.verdict(list[0], 1), nullptr) << "it has one witness";
    EXPECT_EQ(checks.id(list[1]), nullptr);
}

}  // namespace
