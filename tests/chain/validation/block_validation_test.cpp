// Block validation rule by rule: a valid block, then one block per rule that
// breaks only that rule, each refused with its exact line, in the order the
// checks run. Blocks are mined under the proof-of-work seam on top of a
// stored chain of four blocks; the genesis block keeps its real proof of work.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chain/ActiveUtxoSet.h"
#include "chain/ChainHelpers.h"
#include "chain/startup/Genesis.h"
#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/ClockSeam.h"
#include "testkit/RetargetRule.h"
#include "testkit/SignedTransactions.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::testkit::ChainBuilder;

const std::string kPayee(orvane::testkit::kTestMinerAddress);
constexpr int64_t kReward = 10000000000;

// A block offered to isBlockValid with everything the call takes. A row
// edits it; the helpers re-establish what the edit would otherwise break
// as a side effect (Merkle root, state root, proof of work).
struct Candidate {
    const Node* node = nullptr;
    Block block;
    Block parent;
    UTXOSet utxo;  // the state before the block
    std::map<int, Block> overrides;
    bool passOverrides = false;
    std::optional<int64_t> clock;
    std::string failedTxId = "untouched";

    Transaction& coinbase() { return block.transactions.front(); }
    void mine() { orvane::testkit::mineBlock(block); }
    // Merkle root, state root after the block and proof of work, in that
    // order. A state that has no root (a malformed output) keeps the old one:
    // such a block is refused before its root is looked at.
    void reseal() {
        block.finalizeMerkleRoot();
        UTXOSet after = utxo;
        node->applyBlockToUTXOSet(block, after);
        try {
            block.stateRoot = Node::calculateUtxoRoot(after);
        } catch (const std::runtime_error&) {
        }
        mine();
    }
    // The coinbase's id after an edit of its fields, then everything above.
    void resealCoinbase() {
        coinbase().id = coinbase().calculateId();
        reseal();
    }
    // A parent that is not stored (so history lookups fail) at `index`, carrying `bits`.
    void detachParent(int32_t index, uint32_t bits) {
        parent.index = index;
        parent.bits = bits;
        parent.hash = std::string(64, 'e');
        block.index = index + 1;
        block.previousHash = parent.hash;
        block.bits = bits;
        block.vramMB = OrvanePoWOrV::ramBufferMiB(bits, Block::HARDCORE_POWORV_SCALING);
        block.ramWalkSteps = OrvanePoWOrV::ramWalkSteps(bits, Block::HARDCORE_POWORV_SCALING);
    }
};

// A transaction with `inputs` unsigned inputs (one witness of the right
// shape each) paying `amount` to the payee; its id is set.
Transaction plainSpend(const std::vector<UTXOPointer>& inputs, int64_t amount, int64_t timestamp,
                       std::vector<uint8_t> pqSignature = {1, 2, 3}) {
    Transaction tx;
    tx.timestamp = timestamp;
    for (size_t i = 0; i < inputs.size(); ++i) {
        tx.inputs.push_back({inputs[i].txid, inputs[i].outputIndex, static_cast<uint16_t>(i)});
        tx.witnesses.push_back({"3045", "02ab", pqSignature});
    }
    tx.outputs.emplace_back(amount, kPayee);
    tx.id = tx.calculateId();
    return tx;
}

UTXOPointer coinAt(char digit, int32_t index) { return {std::string(64, digit), index}; }

// Change outputs may be spent at once, so a block at height 4 can spend them.
UTXOInfo changeOutput(int64_t amount, const std::string& owner) { return {amount, owner, 0, false, true}; }

class BlockValidationTest : public orvane::test::NodeFixture {
protected:
    void SetUp() override {
        chain.addBlocks(3);
        editStore([&](ChainStore& store) {
            for (const Block& block : chain.blocks()) orvane::testkit::writeActiveBlock(store, block);
        });
        node = openNodeQuietly();
    }

    // The valid block 4 on top of the stored tip.
    [[nodiscard]] Candidate candidate() const {
        Candidate c;
        c.node = node.get();
        c.block = chain.makeNextBlock();
        c.parent = chain.tip();
        c.utxo = chain.utxoSet();
        return c;
    }

    // isBlockValid on the candidate, with its report.
    struct Verdict {
        bool valid = false;
        std::string error;  // the exception text when it threw
        std::vector<std::string> lines;
        UTXOSet after;
    };
    Verdict judge(Candidate& c) const {
        std::optional<orvane::testkit::ScopedChainTime> clock;
        if (c.clock) clock.emplace(*c.clock);
        Verdict verdict;
        verdict.after = c.utxo;
        orvane::test::StderrCapture capture;
        try {
            verdict.valid = node->isBlockValid(c.block, c.parent, verdict.after, &c.failedTxId,
                                               c.passOverrides ? &c.overrides : nullptr);
        } catch (const std::exception& e) {
            verdict.error = e.what();
        }
        verdict.lines = capture.lines();
        return verdict;
    }

    // The same judgement as block acceptance makes it: on a view over an
    // active set holding the candidate's state, committed when valid. The
    // set and its digests as they stand afterwards are in `active`.
    Verdict judgeOnActiveSet(Candidate& c, ActiveUtxoSet& active) const {
        std::optional<orvane::testkit::ScopedChainTime> clock;
        if (c.clock) clock.emplace(*c.clock);
        Verdict verdict;
        orvane::test::StderrCapture capture;
        try {
            UtxoOverlay view = active.view();
            verdict.valid = node->isBlockValid(c.block, c.parent, view, &c.failedTxId,
                                               c.passOverrides ? &c.overrides : nullptr);
            if (verdict.valid) active.commit(std::move(view));
        } catch (const std::exception& e) {
            verdict.error = e.what();
        }
        verdict.lines = capture.lines();
        verdict.after = active.entries();
        return verdict;
    }

    ChainBuilder chain;
    std::unique_ptr<Node> node;
};

// True when a line ends with `text` (timestamped lines carry a prefix).
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
}

bool hasRefusal(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.find("[X]") != std::string::npos || line.find("FAILURE") != std::string::npos) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The lines with the clock time of each timestamped one blanked out.
std::vector<std::string> withoutTimes(std::vector<std::string> lines) {
    static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\])");
    for (std::string& line : lines) line = std::regex_replace(line, stamp, "[time]");
    return lines;
}

struct Row {
    const char* name;
    std::function<void(Candidate&)> edit;
    bool valid;
    std::string line;        // a line the verdict writes ("" for a refusal without a line)
    std::string error = "";  // instead: the exception the call lets through
};

const std::string kX = "[VALIDATION] [X] ";

std::vector<Row> checkOrder() {
    return {
        {"valid block", [](Candidate&) {}, true, "[VALIDATION] [PARTY] Block 4 is completely VALID."},
        {"block 0 that is not the built-in one",
         [](Candidate& c) {
             c.block = Genesis::buildAlphaBlock();
             c.block.data += ".";
             c.parent = Block();
         },
         false, kX + "Block 0 differs from canonical alpha."},
        {"Merkle root", [](Candidate& c) { c.block.merkleRoot = std::string(64, 'a'); }, false,
         "Merkle root mismatch - Block #4"},
        {"version", [](Candidate& c) { c.block.version = 2; }, false, kX + "Unsupported consensus block version."},
        {"legacy commitment",
         [](Candidate& c) {
             c.block.poworvCommitment = "00";
             c.mine();
         },
         false, kX + "Legacy PoWOrV commitment fields must be empty in protocol v1."},
        {"legacy previous commitment",
         [](Candidate& c) {
             c.block.prevPoworvCommitment = "00";
             c.mine();
         },
         false, kX + "Legacy PoWOrV commitment fields must be empty in protocol v1."},
        {"RAM checkpoint",
         [](Candidate& c) {
             c.block.ramCheckpoints[19].second = 1;
             c.mine();
         },
         false, kX + "Non-consensus RAM checkpoint data is not permitted."},
        {"previous hash",
         [](Candidate& c) {
             c.block.previousHash = c.parent.previousHash;
             c.mine();
         },
         false, kX + "Block does not connect to its parent."},
        {"height",
         [](Candidate& c) {
             c.block.index = 5;
             c.mine();
         },
         false, kX + "Block does not connect to its parent."},
        {"bits differ from the parent's",
         [](Candidate& c) {
             c.block.bits = 0x1d00ffff;
             c.mine();
         },
         false, kX + "Unexpected difficulty bits. Expected 0x1e00ffff, got 0x1d00ffff."},
        {"retarget history missing", [](Candidate& c) { c.detachParent(2015, Block::HARDCORE_BITS); }, false,
         kX + "Cannot reconstruct difficulty history: Block not found: 2005"},
        {"non-canonical bits", [](Candidate& c) { c.detachParent(3, 0x1e000001); }, false,
         kX + "Non-canonical or out-of-range PoW target."},
        {"target above the limit", [](Candidate& c) { c.detachParent(3, 0x1e010000); }, false,
         kX + "Non-canonical or out-of-range PoW target."},
        {"zero target", [](Candidate& c) { c.detachParent(3, 0x22000001); }, false,
         kX + "Non-canonical or out-of-range PoW target."},
        {"memory profile", [](Candidate& c) { c.block.vramMB += 1; }, false, kX + "PoWOrV consensus profile mismatch."},
        {"timestamp at the median time past",
         [](Candidate& c) {
             c.block.timestamp = c.parent.timestamp - 300;  // median of blocks 0..3
             c.mine();
         },
         false, kX + "FAILED: Block timestamp <= Median-Time-Past."},
        {"timestamp one second after the median time past",
         [](Candidate& c) {
             c.block.timestamp = c.parent.timestamp - 299;
             c.mine();
         },
         true, "[VALIDATION] [PARTY] Block 4 is completely VALID."},
        {"timestamp history missing", [](Candidate& c) { c.detachParent(9, Block::HARDCORE_BITS); }, false,
         kX + "Cannot reconstruct timestamp history: Block not found: 4"},
        {"7200 s ahead of the clock", [](Candidate& c) { c.clock = c.block.timestamp - 7200; }, true,
         "[VALIDATION] [PARTY] Block 4 is completely VALID."},
        {"7201 s ahead of the clock", [](Candidate& c) { c.clock = c.block.timestamp - 7201; }, false,
         kX + "FAILED: Block from the future (>2h)."},
        // The encoder refuses what the size and count rules would, first.
        {"encoding above 16 MiB", [](Candidate& c) { c.block.data.assign(Block::HARDCORE_MAX_BLOCK_DATA_LEN, 'x'); },
         false, "", "Cannot serialize block above the 16 MiB consensus limit"},
        {"10001 transactions",
         [](Candidate& c) {
             c.block.transactions.resize(Block::HARDCORE_MAX_TX_COUNT + 1, c.coinbase());
             c.block.finalizeMerkleRoot();
         },
         false, "", "Cannot serialize too many transactions"},
        // Every header the PoWOrV hash cannot be taken over is one the encoder refuses first.
        {"proof-of-work header cannot be built", [](Candidate& c) { c.block.stateRoot = std::string(64, 'A'); },
         false, "", "Cannot serialize block without a 32-byte state root"},
        {"hash is not the PoWOrV hash",
         [](Candidate& c) { c.block.hash = "0000000000000000000000000000000000000000000000000000000000000001"; }, false,
         "[VALIDATION]   Stored hash:     0000000000000000000000000000000000000000000000000000000000000001"},
        {"hash misses the target",
         [](Candidate& c) {
             const std::string target = Block::bitsToTarget(c.block.bits);
             for (c.block.nonce = 0; c.block.calculateHashPoWOrV() <= target; ++c.block.nonce) {
             }
             c.block.hash = c.block.calculateHashPoWOrV();
         },
         false, kX + "FAILED: Proof of Work invalid. Hash > target."},
        {"no transactions",
         [](Candidate& c) {
             c.block.transactions.clear();
             c.reseal();
         },
         false, kX + "FAILED: Block has no transactions."},
        {"first transaction spends",
         [](Candidate& c) {
             c.utxo[coinAt('c', 0)] = changeOutput(kReward, kPayee);
             c.block.transactions.insert(c.block.transactions.begin(),
                                         plainSpend({coinAt('c', 0)}, kReward, c.block.timestamp));
             c.block.finalizeMerkleRoot();
             c.mine();
         },
         false, kX + "FAILED: First tx must be coinbase."},
        {"repeated transaction id",
         [](Candidate& c) {
             c.block.transactions.push_back(c.coinbase());
             c.block.finalizeMerkleRoot();
             c.mine();
         },
         false, kX + "FAILED: Duplicate tx id in block."},
        {"tampered transaction", [](Candidate& c) { c.coinbase().outputs[0].amount -= 1; }, false,
         kX + "FAILED: Tx id mismatch (tampered tx)."},
        {"transaction 7200 s after its block",
         [](Candidate& c) {
             c.coinbase().timestamp = c.block.timestamp + 7200;
             c.resealCoinbase();
         },
         true, "[VALIDATION] [PARTY] Block 4 is completely VALID."},
        {"transaction 7201 s after its block",
         [](Candidate& c) {
             c.coinbase().timestamp = c.block.timestamp + 7201;
             c.resealCoinbase();
         },
         false, kX + "FAILED: Non-canonical transaction id or timestamp."},
        // The id of a transaction of time 0 cannot be computed at all.
        {"transaction time 0", [](Candidate& c) { c.coinbase().timestamp = 0; }, false, "",
         "transaction timestamp is out of range"},
        {"transaction above 10 MiB",
         [](Candidate& c) {
             // 211 inputs, each with its own witness of the largest SPHINCS+ size.
             std::vector<UTXOPointer> inputs;
             for (int32_t i = 0; i < 211; ++i) {
                 inputs.push_back(coinAt('d', i));
                 c.utxo[inputs.back()] = changeOutput(1000, kPayee);
             }
             c.block.transactions.push_back(plainSpend(inputs, 211 * 1000, c.block.timestamp,
                                                       std::vector<uint8_t>(Transaction::HARDCORE_MAX_PQ_SIG_LEN, 7)));
             c.block.finalizeMerkleRoot();
             c.mine();
         },
         false, kX + "FAILED: Oversized transaction."},
        {"second coinbase",
         [](Candidate& c) {
             Transaction second = c.coinbase();
             second.message = "again";
             second.id = second.calculateId();
             c.block.transactions.push_back(second);
             c.reseal();
         },
         false, kX + "FAILED: Multiple coinbase transactions."},
        {"no coinbase output",
         [](Candidate& c) {
             c.coinbase().outputs.clear();
             c.resealCoinbase();
         },
         false, kX + "FAILED: Invalid coinbase outputs."},
        // Fee collection refuses without a line of its own.
        {"spends an output of a later transaction",
         [](Candidate& c) {
             c.utxo[coinAt('c', 0)] = changeOutput(5000000, kPayee);
             const Transaction first = plainSpend({coinAt('c', 0)}, 4000000, c.block.timestamp);
             const Transaction second = plainSpend({{first.id, 0}}, 3000000, c.block.timestamp);
             c.block.transactions.push_back(second);
             c.block.transactions.push_back(first);
             c.block.finalizeMerkleRoot();
             c.mine();
         },
         false, ""},
        {"coinbase output of 0",
         [](Candidate& c) {
             c.coinbase().outputs = {{kReward, kPayee}, {0, kPayee}};
             c.resealCoinbase();
         },
         false, kX + "FAILED: Invalid coinbase output."},
        {"coinbase to an upper-case address",
         [](Candidate& c) {
             c.coinbase().outputs[0].receiverAddress = "7E57000000000000000000000000000000000001";
             c.resealCoinbase();
         },
         false, kX + "FAILED: Invalid coinbase output."},
        {"coinbase one orvling short",
         [](Candidate& c) {
             c.coinbase().outputs[0].amount = kReward - 1;
             c.resealCoinbase();
         },
         false, kX + "FAILED: Coinbase amount mismatch."},
        {"coinbase one orvling over",
         [](Candidate& c) {
             c.coinbase().outputs[0].amount = kReward + 1;
             c.resealCoinbase();
         },
         false, kX + "FAILED: Coinbase amount mismatch."},
        {"state root",
         [](Candidate& c) {
             c.block.stateRoot = Node::calculateUtxoRoot(c.utxo);  // the state before the block
             c.mine();
         },
         false, kX + "Post-block UTXO state root mismatch."},
        {"state root cannot be computed",
         [](Candidate& c) {
             c.utxo[{"not hex", 0}] = changeOutput(1, kPayee);
         },
         false, kX + "Cannot calculate UTXO state root: "},
    };
}

TEST_F(BlockValidationTest, EachRuleRefusesWithItsLineInCheckOrder) {
    for (const Row& row : checkOrder()) {
        SCOPED_TRACE(row.name);
        Candidate c = candidate();
        row.edit(c);
        const Verdict verdict = judge(c);
        EXPECT_EQ(verdict.error, row.error);
        if (!row.error.empty()) continue;
        EXPECT_EQ(verdict.valid, row.valid) << joined(verdict.lines);
        if (row.line.empty()) {
            EXPECT_FALSE(hasRefusal(verdict.lines)) << joined(verdict.lines);
        } else if (row.line.back() == ' ') {  // a line that goes on with an error text
            bool found = false;
            for (const std::string& line : verdict.lines) found = found || line.rfind(row.line, 0) == 0;
            EXPECT_TRUE(found) << joined(verdict.lines);
        } else {
            EXPECT_TRUE(hasLine(verdict.lines, row.line)) << joined(verdict.lines);
        }
        if (row.valid) {
            EXPECT_FALSE(hasRefusal(verdict.lines)) << joined(verdict.lines);
        }
        EXPECT_EQ(c.failedTxId, "untouched") << "only a failing ordinary transaction names itself";
    }
}

// Block acceptance judges on a view over the active set and takes the root
// from its leaf digests: the verdict, every line and the named transaction
// are those of the judgement on a copy, a refused block leaves set and
// digests exactly as they were, and a valid one commits the copy's state.
TEST_F(BlockValidationTest, EachRuleJudgesTheSameOnAViewOfTheActiveSet) {
    // The first judgement would read the window's stored blocks into the
    // node's recent headers, and the block decoder writes lines of its own.
    {
        const orvane::test::StderrCapture quiet;
        (void)ChainHelpers::medianTimePast(node.get(), chain.height(), nullptr);
    }
    std::vector<Row> rows = checkOrder();
    const auto signedSpend = [](Candidate& c, bool forge) {
        orvane::testkit::Coin coin = orvane::testkit::coinOf(0, 'c', 0, 1000000000, 0);
        coin.info.isChange = true;
        c.utxo[coin.outpoint] = coin.info;
        Transaction spend = orvane::testkit::signSpend(
            {.coins = {coin},
             .outputs = {{999000000, orvane::testkit::addressOf(1)}},
             .timestamp = c.block.timestamp,
             .message = {}});
        if (forge) {
            spend.witnesses[0].pqSignature[0] ^= 1;
            orvane::testkit::refreshId(spend);
        }
        c.block.transactions.push_back(spend);
        c.coinbase().outputs[0].amount = kReward + 1000000;
        c.resealCoinbase();
    };
    rows.push_back({"signed spend", [&](Candidate& c) { signedSpend(c, false); }, true, ""});
    rows.push_back({"forged signed spend", [&](Candidate& c) { signedSpend(c, true); }, false, ""});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Candidate onCopy = candidate();
        row.edit(onCopy);
        Candidate onView = onCopy;
        ActiveUtxoSet active;
        active = onView.utxo;
        const UtxoLeafDigests* digests = active.digests();
        const std::optional<UtxoLeafDigests> digestsBefore =
            digests == nullptr ? std::nullopt : std::optional<UtxoLeafDigests>(*digests);

        const Verdict expected = judge(onCopy);
        const Verdict verdict = judgeOnActiveSet(onView, active);
        EXPECT_EQ(verdict.valid, expected.valid);
        EXPECT_EQ(verdict.error, expected.error);
        EXPECT_EQ(withoutTimes(verdict.lines), withoutTimes(expected.lines));
        EXPECT_EQ(onView.failedTxId, onCopy.failedTxId);
        if (verdict.valid) {
            EXPECT_EQ(verdict.after, expected.after);
        } else {
            EXPECT_EQ(verdict.after, onView.utxo) << "a refused block leaves the set as it was";
            digests = active.digests();
            ASSERT_EQ(digests == nullptr, !digestsBefore.has_value());
            if (digests != nullptr) {
                EXPECT_TRUE(*digests == *digestsBefore) << "and its digests";
            }
        }
    }
}

TEST_F(BlockValidationTest, ValidBlockLeavesTheStateAfterItInTheMap) {
    Candidate c = candidate();
    const Verdict verdict = judge(c);
    ASSERT_TRUE(verdict.valid) << joined(verdict.lines);
    EXPECT_EQ(verdict.after.size(), c.utxo.size() + 1);
    const UTXOInfo& minted = verdict.after.at({c.coinbase().id, 0});
    EXPECT_EQ(minted, (UTXOInfo{kReward, kPayee, 4, true, false}));
    EXPECT_TRUE(
        hasLine(verdict.lines, "[VALIDATION] Consensus parameters validated: VRAM=2048MB, RAM-walk=1024 steps"));
}

TEST_F(BlockValidationTest, ReportsOfTheProofOfWorkAndCoinbaseMismatches) {
    Candidate forged = candidate();
    forged.block.hash = std::string(63, '0') + "1";
    const Verdict pow = judge(forged);
    const std::string computed = forged.block.calculateHashPoWOrV();
    const std::vector<std::string> report = {
        "[VALIDATION] CRITICAL FAILURE: PoWOrV hash mismatch! ",
        "[VALIDATION] This block was NOT mined with PoWOrV algorithm!",
        "[VALIDATION] Likely mined with OLD SHA2 (bypasses anti-ASIC protection)",
        "[VALIDATION] OR mined with modified consensus parameters (attack attempt)",
        "[VALIDATION] ",
        "[VALIDATION] Block #4 details:",
        "[VALIDATION]   Stored hash:     " + forged.block.hash,
        "[VALIDATION]   PoWOrV hash:     " + computed,
        "[VALIDATION]   Version:         1",
        "[VALIDATION]   Bits:            0x1e00ffff",
        "[VALIDATION]   VRAM MB:         2048",
        "[VALIDATION]   RAM Walk Steps:  1024",
        "[VALIDATION] ",
        "[VALIDATION] REJECTING BLOCK - ONLY PoWOrV BLOCKS ARE ACCEPTED ",
    };
    ASSERT_GE(pow.lines.size(), report.size());
    EXPECT_EQ(std::vector<std::string>(pow.lines.end() - static_cast<std::ptrdiff_t>(report.size()), pow.lines.end()),
              report);

    Candidate greedy = candidate();
    greedy.coinbase().outputs[0].amount = kReward - 1;
    greedy.resealCoinbase();
    const Verdict coinbase = judge(greedy);
    const std::vector<std::string> mismatch = {"[VALIDATION] [X] FAILED: Coinbase amount mismatch.",
                                               "  Expected block reward: 10 ORV", "  Collected fees: 0 ORV",
                                               "  Expected total: 10 ORV", "  Got: 10 ORV"};
    ASSERT_GE(coinbase.lines.size(), mismatch.size());
    EXPECT_EQ(std::vector<std::string>(coinbase.lines.end() - static_cast<std::ptrdiff_t>(mismatch.size()),
                                       coinbase.lines.end()),
              mismatch);
}

TEST_F(BlockValidationTest, GenesisPassesWithItsRealProofOfWorkAndAddsNothing) {
    Candidate c = candidate();
    c.block = node->createAlphaBlock();
    c.parent = Block();
    c.utxo.clear();
    const Verdict verdict = judge(c);
    EXPECT_TRUE(verdict.valid) << joined(verdict.lines);
    EXPECT_TRUE(verdict.after.empty()) << "the genesis coinbase never enters the set";
    EXPECT_TRUE(hasLine(verdict.lines, "[VALIDATION] Alpha: Hardcore validation passed!"));
    EXPECT_TRUE(hasLine(verdict.lines, "[VALIDATION] [PARTY] Block 0 is completely VALID."));
}

// Spending real signed transactions: fees raise what the coinbase may claim,
// and a transaction that fails its own checks names itself.
TEST_F(BlockValidationTest, SignedSpendsPayFeesToTheCoinbaseAndAFailingOneIsNamed) {
    using orvane::testkit::coinOf;
    Candidate c = candidate();
    orvane::testkit::Coin coin = coinOf(0, 'c', 0, 1000000000, 0);
    coin.info.isChange = true;  // spendable at once
    c.utxo[coin.outpoint] = coin.info;
    constexpr int64_t kFee = 2000000;
    const Transaction spend = orvane::testkit::signSpend({.coins = {coin},
                                                       .outputs = {{1000000000 - kFee, orvane::testkit::addressOf(1)}},
                                                       .timestamp = c.block.timestamp, .message = {}});
    c.block.transactions.push_back(spend);
    c.coinbase().outputs[0].amount = kReward + kFee;
    c.resealCoinbase();

    Verdict verdict = judge(c);
    ASSERT_TRUE(verdict.valid) << joined(verdict.lines);
    EXPECT_FALSE(verdict.after.contains(coin.outpoint));
    EXPECT_EQ(verdict.after.at({spend.id, 0}).amount, 1000000000 - kFee);
    EXPECT_EQ(verdict.after.at({c.coinbase().id, 0}).amount, kReward + kFee);
    EXPECT_EQ(c.failedTxId, "untouched");

    // The same spend claimed again without its fee in the coinbase.
    Candidate unpaid = c;
    unpaid.coinbase().outputs[0].amount = kReward;
    unpaid.resealCoinbase();
    EXPECT_TRUE(hasLine(judge(unpaid).lines, "  Collected fees: 0.002 ORV"));

    // A signature that does not verify: the transaction names itself.
    Candidate forged = c;
    forged.block.transactions[1].witnesses[0].pqSignature[0] ^= 1;
    orvane::testkit::refreshId(forged.block.transactions[1]);
    forged.reseal();
    verdict = judge(forged);
    EXPECT_FALSE(verdict.valid);
    EXPECT_EQ(forged.failedTxId, forged.block.transactions[1].id);
    EXPECT_TRUE(hasLine(verdict.lines,
                        kX + "FAILED: Transaction " + forged.block.transactions[1].id.substr(0, 8) + " is invalid."))
        << joined(verdict.lines);
}

// At a multiple of 2016 a block carries the retarget rule's bits, computed
// from the history the caller overrides (nothing of it is stored here).
TEST_F(BlockValidationTest, RetargetHeightTakesTheRuleBitsFromTheOverriddenHistory) {
    // 2016 blocks mined four times too fast: the rule makes the target four times harder.
    std::vector<Block> history(2016);
    for (int32_t h = 0; h < 2016; ++h) {
        history[h].index = h;
        history[h].timestamp = ChainIdentity::GENESIS_TIMESTAMP + 75 * h;
        history[h].bits = Block::HARDCORE_BITS;
    }
    const uint32_t retargeted = orvane::testkit::retargetBits(history);
    ASSERT_NE(retargeted, Block::HARDCORE_BITS);

    auto at2016 = [&](uint32_t bits) {
        Candidate c = candidate();
        for (int32_t h = 2005; h <= 2015; ++h) c.overrides[h] = history[h];
        c.passOverrides = true;
        c.parent = history[2015];
        c.parent.hash = std::string(64, 'e');
        c.utxo.clear();
        c.block.index = 2016;
        c.block.previousHash = c.parent.hash;
        c.block.timestamp = c.parent.timestamp + 75;
        c.block.bits = bits;
        c.coinbase().timestamp = c.block.timestamp;
        c.resealCoinbase();  // mines at the bits, with their memory profile
        return c;
    };
    Candidate ruled = at2016(retargeted);
    const Verdict accepted = judge(ruled);
    EXPECT_TRUE(accepted.valid) << joined(accepted.lines);

    Candidate inherited = at2016(Block::HARDCORE_BITS);
    const Verdict refused = judge(inherited);
    EXPECT_FALSE(refused.valid);
    std::ostringstream expected;
    expected << std::hex << retargeted;
    EXPECT_TRUE(
        hasLine(refused.lines, kX + "Unexpected difficulty bits. Expected 0x" + expected.str() + ", got 0x1e00ffff."))
        << joined(refused.lines);
}

}  // namespace
