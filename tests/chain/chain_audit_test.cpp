// The audits of a stored chain: the first block that repeats a transaction
// id, the first block that fails the strict state-root replay, and the full
// audit that replays every block through block validation and installs what
// it found. Each stored chain below breaks one rule at a known height.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "chain/StoreKeys.h"
#include "chain/UtxoRoot.h"
#include "chain/UtxoSetUpdate.h"
#include "support/node_fixture.h"
#include "support/stored_chain.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"
#include "testkit/StderrCapture.h"

namespace {

using orvane::test::errorOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::StoreCall;

const std::string kPayee(orvane::testkit::kTestMinerAddress);
constexpr int64_t kReward = 10000000000;

// Blocks to store as the active chain, raw records written after them, and
// the tip to put in place when start-up would not take the stored one.
struct StoredChain {
    std::vector<Block> blocks;
    std::vector<std::pair<std::string, std::string>> rawRecords;
    std::optional<Block> tip;
};

StoredChain cleanChain(int height) {
    ChainBuilder chain;
    chain.addBlocks(height);
    return {chain.blocks(), {}, {}};
}

// A chain whose tip, block `at`, is the builder's next block changed by `edit`; the edited block keeps a state root
// that matches its own coinbase-only content unless the edit sets another one.
StoredChain editedChain(int at, const std::function<void(Block&, const ChainBuilder&)>& edit) {
    ChainBuilder chain;
    chain.addBlocks(at - 1);
    Block block = chain.makeNextBlock();
    edit(block, chain);
    orvane::testkit::mineBlock(block);
    StoredChain stored{chain.blocks(), {}, {}};
    stored.blocks.push_back(block);
    return stored;
}

// Re-derives Merkle and state root of a coinbase-only block on `chain`'s set.
void resealCoinbaseOnly(Block& block, const ChainBuilder& chain) {
    block.finalizeMerkleRoot();
    UTXOSet after = chain.utxoSet();
    orvane::testkit::applyCoinbase(block, after);
    block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
}

// The genesis block, two coinbase-only blocks, then block 3 spending block
// 1's coinbase output and block 4 spending it again. Proof of work and
// maturity do not matter to the replay audits.
StoredChain doubleSpendChain() {
    ChainBuilder chain;
    chain.addBlocks(2);
    StoredChain stored{chain.blocks(), {}, {}};
    UTXOSet set = chain.utxoSet();
    const UTXOPointer spent{chain.blocks()[1].transactions[0].id, 0};
    for (int32_t index = 3; index <= 4; ++index) {
        const Block& parent = stored.blocks.back();
        Block block(index, parent.timestamp + 300, "", parent.hash);
        Transaction coinbase;
        coinbase.timestamp = block.timestamp;
        coinbase.outputs.emplace_back(kReward, kPayee);
        coinbase.id = coinbase.calculateId();
        Transaction spend;
        spend.timestamp = block.timestamp;
        spend.inputs.push_back({spent.txid, spent.outputIndex, 0});
        spend.witnesses.push_back({"3045", "02ab", {1}});
        spend.outputs.emplace_back(kReward, kPayee);
        spend.id = spend.calculateId();
        block.addTransaction(coinbase);
        block.addTransaction(spend);
        block.finalizeMerkleRoot();
        set.erase(spent);
        set[{coinbase.id, 0}] = {kReward, kPayee, index, true, false};
        set[{spend.id, 0}] = {kReward, kPayee, index, false, true};  // pays its one owner back: change
        block.stateRoot = UtxoRoot::calculateUtxoRoot(set);
        orvane::testkit::mineBlock(block);
        stored.blocks.push_back(block);
    }
    return stored;
}

// The clean chain with block `at` stored as bytes whose first transaction
// carries the time 0, which no transaction may have.
StoredChain zeroTimeChain(int height, int at) {
    StoredChain stored = cleanChain(height);
    const Block& block = stored.blocks[at];
    std::string bytes = block.toRawData();
    const int64_t time = block.transactions[0].timestamp;
    std::string little(8, '\0');
    for (int i = 0; i < 8; ++i) little[i] = static_cast<char>((time >> (8 * i)) & 0xff);
    const size_t where = bytes.find(little);
    EXPECT_NE(where, std::string::npos);
    bytes.replace(where, 8, std::string(8, '\0'));
    stored.rawRecords.emplace_back(StoreKeys::block(at), bytes);
    return stored;
}

class ChainAuditTest : public orvane::test::NodeFixture {
protected:
    // Start-up itself audits and repairs a stored chain, so the node opens
    // on an empty store and the broken chain is written under it afterwards.
    void open(const StoredChain& chain) {
        node = openNodeQuietly();
        for (const Block& block : chain.blocks) orvane::test::writeActiveBlock(*node->db, block);
        for (const auto& [key, value] : chain.rawRecords) ASSERT_TRUE(node->db->put(key, value).ok);
        node->latestBlock = chain.tip ? *chain.tip : chain.blocks.back();
    }

    [[nodiscard]] std::string stored(const std::string& key) const {
        std::string value;
        const StoreStatus status = node->db->get(key, value);
        return status.ok ? value : "<" + status.text + ">";
    }

    std::unique_ptr<Node> node;
};

struct AuditRow {
    const char* name;
    std::function<StoredChain()> chain;
    int32_t duplicateHeight;
    int32_t rootHeight;
    std::string rootLine;  // the replay audit's line ("" when it passes)
};

std::vector<AuditRow> auditRows() {
    const std::string wrongRoot(64, 'a');
    return {
        {"clean chain", [] { return cleanChain(5); }, -1, -1, ""},
        {"genesis only", [] { return cleanChain(0); }, -1, -1, ""},
        {"block 3 repeats block 1's coinbase",
         [] {
             return editedChain(3, [](Block& block, const ChainBuilder& chain) {
                 block.transactions[0] = chain.blocks()[1].transactions[0];
                 resealCoinbaseOnly(block, chain);
             });
         },
         3, 3, "[STATE AUDIT] Invalid or repeated transaction id at block #3."},
        {"block 2 repeats the genesis coinbase",
         [] {
             return editedChain(2, [](Block& block, const ChainBuilder& chain) {
                 block.transactions.push_back(chain.blocks()[0].transactions[0]);
                 block.finalizeMerkleRoot();
             });
         },
         2, 2, "[STATE AUDIT] Invalid or repeated transaction id at block #2."},
        {"block 2 holds one transaction twice",
         [] {
             return editedChain(2, [](Block& block, const ChainBuilder&) {
                 block.transactions.push_back(block.transactions[0]);
                 block.finalizeMerkleRoot();
             });
         },
         2, 2, "[STATE AUDIT] Invalid or repeated transaction id at block #2."},
        {"block 3 stores a wrong root",
         [=] { return editedChain(3, [=](Block& block, const ChainBuilder&) { block.stateRoot = wrongRoot; }); }, -1, 3,
         "[STATE AUDIT] UTXO root mismatch at block #3. Stored=" + wrongRoot + ", replayed="},
        {"block 4 spends what block 3 spent", doubleSpendChain, -1, 4,
         "[STATE AUDIT] Missing or already-spent input at block #4."},
        {"block 2 has a tampered id",
         [] {
             return editedChain(
                 2, [](Block& block, const ChainBuilder&) { block.transactions[0].outputs[0].amount -= 1; });
         },
         -1, 2, "[STATE AUDIT] Invalid or repeated transaction id at block #2."},
        {"block 2 has no transactions",
         [] {
             return editedChain(2, [](Block& block, const ChainBuilder& chain) {
                 block.transactions.clear();
                 block.finalizeMerkleRoot();
                 block.stateRoot = UtxoRoot::calculateUtxoRoot(chain.utxoSet());
             });
         },
         -1, 2, "[STATE AUDIT] Block #2 does not contain exactly one coinbase."},
        {"block 2 has a second coinbase",
         [] {
             return editedChain(2, [](Block& block, const ChainBuilder&) {
                 Transaction second = block.transactions[0];
                 second.message = "again";
                 second.id = second.calculateId();
                 block.transactions.push_back(second);
                 block.finalizeMerkleRoot();
             });
         },
         -1, 2, "[STATE AUDIT] Invalid coinbase position/count at block #2."},
        {"block 2 pays 0",
         [] {
             return editedChain(2, [](Block& block, const ChainBuilder&) {
                 block.transactions[0].outputs.emplace_back(0, kPayee);
                 block.transactions[0].id = block.transactions[0].calculateId();
                 block.finalizeMerkleRoot();
             });
         },
         -1, 2, "[STATE AUDIT] Malformed output at block #2."},
        {"block 2 stored under height 3",
         [] {
             StoredChain chain = cleanChain(3);
             chain.rawRecords.emplace_back(StoreKeys::block(3), chain.blocks[2].toRawData());
             chain.tip = chain.blocks[3];
             return chain;
         },
         3, 3, "[STATE AUDIT] Stored block index mismatch at #3."},
        {"genesis with another state root",
         [] {
             StoredChain chain = cleanChain(2);
             Block genesis = chain.blocks[0];
             genesis.stateRoot = std::string(64, 'b');
             chain.rawRecords.emplace_back(StoreKeys::block(0), genesis.toRawData());
             return chain;
         },
         -1, 0, "[STATE AUDIT] UTXO root mismatch at block #0."},
    };
}

TEST_F(ChainAuditTest, AuditsFindTheFirstBrokenHeight) {
    for (const AuditRow& row : auditRows()) {
        SCOPED_TRACE(row.name);
        node.reset();
        std::filesystem::remove_all(dbPath());
        open(row.chain());

        EXPECT_EQ(node->findFirstDuplicateTransactionHeight(), row.duplicateHeight);
        int32_t rootHeight = 0;
        std::vector<std::string> audit;  // the replay audit's own lines (the decoder may warn too)
        {
            orvane::testkit::StderrCapture capture;
            rootHeight = node->findFirstUtxoStateRootMismatchHeight();
            for (const std::string& line : capture.lines()) {
                if (line.rfind("[STATE AUDIT]", 0) == 0) audit.push_back(line);
            }
        }
        EXPECT_EQ(rootHeight, row.rootHeight);
        if (row.rootLine.empty()) {
            EXPECT_TRUE(audit.empty());
        } else {
            ASSERT_EQ(audit.size(), 1u);
            EXPECT_EQ(audit[0].rfind(row.rootLine, 0), 0u) << audit[0];
        }
    }
}

TEST_F(ChainAuditTest, EmptyChainPassesBothAudits) {
    node = openNodeQuietly();
    EXPECT_EQ(node->findFirstDuplicateTransactionHeight(), -1);
    EXPECT_EQ(node->findFirstUtxoStateRootMismatchHeight(), -1);
}

// A stored transaction that cannot even be read back: the replay audit
// names its height, the duplicate search lets the lookup's error through.
TEST_F(ChainAuditTest, UnreadableTransactionIsReportedAtItsHeight) {
    open(zeroTimeChain(4, 2));
    std::string log;
    int32_t rootHeight = 0;
    {
        orvane::testkit::StderrCapture capture;
        rootHeight = node->findFirstUtxoStateRootMismatchHeight();
        log = capture.text();
    }
    EXPECT_EQ(rootHeight, 2);
    EXPECT_NE(log.find("[STATE AUDIT] Could not replay block #2: "), std::string::npos) << log;
    EXPECT_NE(errorOf([&] { (void)node->findFirstDuplicateTransactionHeight(); }), "");

    orvane::testkit::StderrCapture capture;
    EXPECT_FALSE(node->isChainValid());
    EXPECT_NE(capture.text().find("[FATAL ERROR Node] Could not validate required block #2 of active tip #4: "),
              std::string::npos)
        << capture.text();
}

TEST_F(ChainAuditTest, FullAuditInstallsTheReplayedStateSupplyAndMarkers) {
    ChainBuilder chain;
    chain.addBlocks(5);
    open({chain.blocks(), {}, {}});
    node->utxoSet.clear();
    node->totalMined = 1;

    orvane::testkit::StderrCapture capture;
    ASSERT_TRUE(node->isChainValid()) << capture.text();
    EXPECT_EQ(node->utxoSet, chain.utxoSet());
    EXPECT_EQ(node->totalMined, 5 * kReward);
    EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), "50000000000");
    EXPECT_EQ(stored(LDB_KEY_VALIDATED_POWORV_TIP), chain.tip().hash);
    EXPECT_EQ(stored(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP), chain.tip().hash);
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(lines.front(), "[INFO Node] Starting full chain validation by replaying blocks...");
    EXPECT_EQ(lines.back(), "[INFO Node] Full chain validation successful. Total Mined: 50 ORV.");
}

// A matured coinbase spent by a signed transaction whose fee the next
// coinbase claims: the audit replays it through transaction validation
// (which it calls while holding the chain and UTXO locks) and installs the result.
TEST_F(ChainAuditTest, FullAuditReplaysASignedSpendOfAMaturedCoinbase) {
    ChainBuilder chain({.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = ""});
    chain.addBlocks(Block::COINBASE_MATURITY + 1);
    const Transaction& minted = chain.blocks()[1].transactions[0];
    const orvane::testkit::Coin coin{UTXOPointer{minted.id, 0}, chain.utxoSet().at({minted.id, 0}),
                                     &orvane::testkit::fixtureWallet(0)};
    constexpr int64_t kFee = 2000000;

    Block block = chain.makeNextBlock();
    const Transaction spend = orvane::testkit::signSpend({.coins = {coin},
                                                          .outputs = {{kReward - kFee, orvane::testkit::addressOf(1)}},
                                                          .timestamp = block.timestamp,
                                                          .message = {}});
    block.transactions[0].outputs[0].amount = kReward + kFee;
    block.transactions[0].id = block.transactions[0].calculateId();
    block.addTransaction(spend);
    block.finalizeMerkleRoot();
    UTXOSet expected = chain.utxoSet();
    UtxoSetUpdate::applyBlock(block, expected);
    block.stateRoot = Node::calculateUtxoRoot(expected);
    orvane::testkit::mineBlock(block);

    StoredChain stored{chain.blocks(), {}, {}};
    stored.blocks.push_back(block);
    open(stored);
    orvane::testkit::StderrCapture capture;
    ASSERT_TRUE(node->isChainValid()) << capture.text();
    EXPECT_EQ(node->utxoSet, expected);
    EXPECT_FALSE(node->utxoSet.contains(coin.outpoint));
    EXPECT_EQ(node->totalMined, (Block::COINBASE_MATURITY + 2) * kReward) << "fees are not new supply";
}

// A payment that sends change back to its sender: the change flag enters
// the state root, so acceptance, the chain's own block application and the
// replay audit must all flag that output alike and reach the root the block
// commits to (computed here by the kit's separate model of the rule).
TEST_F(ChainAuditTest, ChangePaidBackToTheSenderGivesOneRootOnEveryPath) {
    ChainBuilder chain({.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = ""});
    chain.addBlocks(Block::COINBASE_MATURITY + 1);
    const Transaction& minted = chain.blocks()[1].transactions[0];
    const orvane::testkit::Coin coin{UTXOPointer{minted.id, 0}, chain.utxoSet().at({minted.id, 0}),
                                     &orvane::testkit::fixtureWallet(0)};
    constexpr int64_t kFee = 2000000;
    const Transaction spend = orvane::testkit::signSpend(
        {.coins = {coin},
         .outputs = {{kReward / 4, orvane::testkit::addressOf(1)}, {kReward - kReward / 4 - kFee, coin.info.owner}},
         .timestamp = chain.tip().timestamp,
         .message = {}});
    const Block block = chain.makeNextBlockSpending({spend});
    UTXOSet modelled = chain.utxoSet();
    orvane::testkit::applyBlock(block, modelled);
    ASSERT_TRUE(modelled.at({spend.id, 1}).isChange);
    ASSERT_FALSE(modelled.at({spend.id, 0}).isChange);

    open({chain.blocks(), {}, {}});
    orvane::testkit::StderrCapture capture;
    ASSERT_TRUE(node->isChainValid()) << capture.text();
    UTXOSet applied = node->utxoSet;
    node->applyBlockToUTXOSet(block, applied);
    EXPECT_EQ(applied, modelled);
    EXPECT_EQ(Node::calculateUtxoRoot(applied), block.stateRoot);

    ASSERT_TRUE(node->addBlock(block)) << capture.text();
    EXPECT_EQ(node->utxoSet, modelled);
    EXPECT_EQ(node->findFirstUtxoStateRootMismatchHeight(), -1) << capture.text();
    ASSERT_TRUE(node->isChainValid()) << capture.text();
    EXPECT_EQ(node->utxoSet, modelled);
}

TEST_F(ChainAuditTest, EmptyChainAuditRecordsTheEmptyTip) {
    node = openNodeQuietly();
    orvane::testkit::StderrCapture capture;
    ASSERT_TRUE(node->isChainValid()) << capture.text();
    EXPECT_EQ(node->totalMined, 0);
    EXPECT_EQ(stored(LDB_KEY_VALIDATED_POWORV_TIP), "");
    EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), "0");
}

// A failed audit changes nothing it would have installed, so the next start audits again.
TEST_F(ChainAuditTest, FullAuditRefusalsLeaveStateAndMarkers) {
    struct Case {
        const char* name;
        StoredChain chain;
        std::string line;
    };
    const Case cases[] = {
        {"repeated id, each block valid on its own",
         editedChain(3,
                     [](Block& block, const ChainBuilder& chain) {
                         block.transactions[0] = chain.blocks()[1].transactions[0];
                         resealCoinbaseOnly(block, chain);
                     }),
         "[FATAL Node] Duplicate transaction id "},
        {"wrong root at 3",
         editedChain(3, [](Block& block, const ChainBuilder&) { block.stateRoot = std::string(64, 'a'); }),
         "[\u274C Node] Block 3 failed validation."},
        {"stored genesis differs from the built-in one",
         [] {
             StoredChain chain = cleanChain(2);
             Block genesis = chain.blocks[0];
             genesis.stateRoot = std::string(64, 'b');
             chain.rawRecords.emplace_back(StoreKeys::block(0), genesis.toRawData());
             return chain;
         }(),
         "[FATAL Node] Alpha block differs from the canonical trust anchor."},
        {"tip record names another hash",
         [] {
             StoredChain chain = cleanChain(3);
             chain.tip = chain.blocks[3];
             chain.tip->hash = std::string(64, 'c');
             return chain;
         }(),
         "[FATAL ERROR Node] Replayed chain tip does not match active tip metadata."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.reset();
        std::filesystem::remove_all(dbPath());
        open(c.chain);
        ASSERT_TRUE(node->db->put(LDB_KEY_VALIDATED_POWORV_TIP, "old").ok);
        ASSERT_TRUE(node->db->put(LDB_KEY_TOTAL_MINED_SUPPLY, "7").ok);
        node->utxoSet.clear();
        node->totalMined = 7;

        orvane::testkit::StderrCapture capture;
        EXPECT_FALSE(node->isChainValid());
        EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
        EXPECT_TRUE(node->utxoSet.empty());
        EXPECT_EQ(node->totalMined, 7);
        EXPECT_EQ(stored(LDB_KEY_VALIDATED_POWORV_TIP), "old");
        EXPECT_EQ(stored(LDB_KEY_TOTAL_MINED_SUPPLY), "7");
    }
}

TEST_F(ChainAuditTest, RepeatedIdIsNamedWithItsHeight) {
    const StoredChain chain = editedChain(3, [](Block& block, const ChainBuilder& builder) {
        block.transactions[0] = builder.blocks()[1].transactions[0];
        resealCoinbaseOnly(block, builder);
    });
    open(chain);
    orvane::testkit::StderrCapture capture;
    EXPECT_FALSE(node->isChainValid());
    const std::string id = chain.blocks[1].transactions[0].id;
    EXPECT_NE(capture.text().find("[FATAL Node] Duplicate transaction id " + id.substr(0, 12) + "... at block #3.\n"),
              std::string::npos)
        << capture.text();
}

// The markers cannot be written: the replayed state and supply stay
// installed, the audit reports false so that it runs again next time.
TEST_F(ChainAuditTest, UnwritableMarkersFailTheAuditAfterInstalling) {
    ChainBuilder chain;
    chain.addBlocks(2);
    open({chain.blocks(), {}, {}});
    control->failKey(StoreCall::Write, LDB_KEY_VALIDATED_POWORV_TIP);
    orvane::testkit::StderrCapture capture;
    EXPECT_FALSE(node->isChainValid());
    EXPECT_EQ(capture.lines().back(), "[ERROR Node] Could not persist full-audit metadata: " +
                                          std::string(orvane::testkit::FaultControl::kInjectedFault));
    EXPECT_EQ(node->utxoSet, chain.utxoSet());
    EXPECT_EQ(node->totalMined, 2 * kReward);
}

}  // namespace
