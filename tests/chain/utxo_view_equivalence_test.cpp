// Block acceptance on a working view with cached leaf digests against a
// reference that computes every leaf again: random runs of blocks (coinbase
// only, signed spends, a spend of an output made earlier in the same block),
// blocks refused at the rules that touch the UTXO set, orphans that connect
// later and reorganisations onto heavier branches, delivered to two nodes.
// The node whose digests follow each commit and the reference node, whose
// digests are rebuilt from its whole set before every delivery, give the
// same verdicts, write the same lines and the same store bytes, and keep the
// same tip; both follow the test kit's own model of the chain (the state
// after every tip, its root), and a refused block leaves set and digests as
// they were. The digests' self-check is on besides, so every root taken
// from them is also compared with a walk over the whole set.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "chain/ChainStore.h"
#include "chain/Node.h"
#include "chain/UtxoRoot.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"
#include "testkit/StderrCapture.h"

namespace {

using orvane::testkit::ChainBuilder;
using orvane::testkit::Coin;

constexpr int64_t kFee = 2000000;
constexpr int kSteps = 24;

// Every write a node makes to its store, in order, as text.
class RecordingStore final : public ChainStore {
public:
    RecordingStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<std::vector<std::string>> writes)
        : inner_(std::move(inner)), writes_(std::move(writes)) {}

    StoreStatus get(std::string_view key, std::string& value) const override { return inner_->get(key, value); }
    StoreStatus put(std::string_view key, std::string_view value, bool sync) override {
        writes_->push_back("put " + std::string(key) + " " + std::string(value));
        return inner_->put(key, value, sync);
    }
    StoreStatus remove(std::string_view key, bool sync) override {
        writes_->push_back("remove " + std::string(key));
        return inner_->remove(key, sync);
    }
    StoreStatus write(const StoreBatch& batch, bool sync) override {
        for (const StoreBatch::Operation& op : batch.operations()) {
            writes_->push_back((op.isDelete ? "batch remove " : "batch put ") + op.key + " " + op.value);
        }
        return inner_->write(batch, sync);
    }

private:
    std::unique_ptr<ChainStore> inner_;
    std::shared_ptr<std::vector<std::string>> writes_;
};

// A node in its own directory whose store writes are recorded.
struct RecordedNode {
    std::shared_ptr<std::vector<std::string>> writes = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<Node> node;

    explicit RecordedNode(const std::string& path) {
        const orvane::testkit::StderrCapture quiet;
        node = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED,
                                      [writes = writes](const std::string& at, std::string& error) {
                                          std::unique_ptr<ChainStore> inner = openLevelDbStore(at, error);
                                          return inner ? std::make_unique<RecordingStore>(std::move(inner), writes)
                                                       : std::unique_ptr<RecordingStore>();
                                      });
    }
};

// What one call did on one node: its result, its lines (clock times blanked) and its store writes.
struct Outcome {
    bool accepted = false;
    std::vector<std::string> lines;
    std::vector<std::string> writes;
    bool operator==(const Outcome&) const = default;
};

// The lines of a node with clock times blanked, without the process-wide
// debug log's own lines (the first node to log opens its file).
std::vector<std::string> comparable(const std::vector<std::string>& lines) {
    static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\])");
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (line.rfind("[DEBUG LOG]", 0) != 0) kept.push_back(std::regex_replace(line, stamp, "[time]"));
    }
    return kept;
}

ChainBuilder::Options optionsTagged(const std::string& tag) {
    return {.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = tag};
}

// The chain every run starts from: coinbases of identity 0 up to the height
// where the first ones have matured.
const ChainBuilder& maturedPrefix() {
    static const ChainBuilder built = [] {
        ChainBuilder chain(optionsTagged(""));
        chain.addBlocks(Block::COINBASE_MATURITY + 6);
        return chain;
    }();
    return built;
}

class UtxoViewEquivalenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fast.emplace((home.path() / "fast").string());
        reference.emplace((home.path() / "reference").string());
        for (const Block& block : maturedPrefix().blocks()) ASSERT_TRUE(deliver(block));
        model = maturedPrefix();
    }

    // Offers `block` to both nodes; the two outcomes must agree. The
    // reference's digests are made stale first, so it rebuilds them from its
    // whole set for this block.
    bool deliver(const Block& block) {
        {
            const std::lock_guard lock(reference->node->utxoMutex);
            reference->node->utxoSet = UTXOSet(reference->node->utxoSet.entries());
        }
        const Outcome onFast = offer(*fast, [&](Node& node) { return node.addBlock(block); });
        const Outcome onReference = offer(*reference, [&](Node& node) { return node.addBlock(block); });
        expectSame(onFast, onReference, "block #" + std::to_string(block.index));
        return onFast.accepted;
    }

    // Fork resolution on both nodes, which must agree.
    void resolveOrphans() {
        const auto resolve = [](Node& node) {
            node.tryConnectOrphans();
            return true;
        };
        expectSame(offer(*fast, resolve), offer(*reference, resolve), "fork resolution");
    }

    static void expectSame(const Outcome& onFast, const Outcome& onReference, const std::string& what) {
        EXPECT_EQ(onFast.accepted, onReference.accepted) << what;
        EXPECT_EQ(onFast.lines, onReference.lines) << what;
        EXPECT_EQ(onFast.writes, onReference.writes) << what;
    }

    template <typename Call>
    Outcome offer(RecordedNode& recorded, Call&& call) {
        recorded.writes->clear();
        Outcome outcome;
        {
            const orvane::testkit::StderrCapture capture;
            outcome.accepted = call(*recorded.node);
            outcome.lines = comparable(capture.lines());
        }
        outcome.writes = *recorded.writes;
        return outcome;
    }

    // Both nodes stand where the model does: tip, set, root, digests.
    void expectBothFollowTheModel() {
        for (RecordedNode* recorded : {&*fast, &*reference}) {
            Node& node = *recorded->node;
            const std::lock_guard chainLock(node.chainMutex);
            const std::lock_guard utxoLock(node.utxoMutex);
            EXPECT_EQ(node.latestBlock.hash, model.tip().hash);
            EXPECT_TRUE(node.utxoSet == model.utxoSet());
            EXPECT_EQ(node.utxoSet.root(), model.tip().stateRoot);
        }
    }

    // A block refused by both nodes leaves each set and its digests as they were.
    void expectRefusedWithoutTrace(const Block& block) {
        Node& node = *fast->node;
        std::optional<UtxoLeafDigests> before;
        {
            const std::lock_guard lock(node.utxoMutex);
            ASSERT_NE(node.utxoSet.digests(), nullptr);
            before = *node.utxoSet.digests();
        }
        EXPECT_FALSE(deliver(block));
        const std::lock_guard lock(node.utxoMutex);
        EXPECT_TRUE(node.utxoSet == model.utxoSet());
        ASSERT_NE(node.utxoSet.digests(), nullptr);
        EXPECT_TRUE(*node.utxoSet.digests() == *before);
    }

    // One or two spends on top of `chain`: its first unspent mature coinbase
    // paid partly to identity 1 and back to identity 0 as change and,
    // when `chained`, that change spent again in the same block.
    static std::vector<Transaction> spends(const ChainBuilder& chain, bool chained) {
        std::optional<Coin> coin;
        for (int32_t height = 1; !coin && height + Block::COINBASE_MATURITY <= chain.height(); ++height) {
            const UTXOPointer outpoint{chain.blocks()[height].transactions.front().id, 0};
            if (const auto found = chain.utxoSet().find(outpoint); found != chain.utxoSet().end()) {
                coin = Coin{outpoint, found->second, &orvane::testkit::fixtureWallet(0)};
            }
        }
        if (!coin) return {};
        const int64_t change = coin->info.amount / 2;
        const std::string height = std::to_string(chain.height() + 1);
        const Transaction first = orvane::testkit::signSpend(
            {.coins = {*coin},
             .outputs = {{coin->info.amount - change - kFee, orvane::testkit::addressOf(1)},
                         {change, orvane::testkit::addressOf(0)}},
             .timestamp = chain.tip().timestamp,
             .message = "first " + height});
        if (!chained) return {first};
        const Coin madeNow{{first.id, 1},
                           {change, orvane::testkit::addressOf(0), chain.height() + 1, false, true},
                           &orvane::testkit::fixtureWallet(0)};
        return {first, orvane::testkit::signSpend({.coins = {madeNow},
                                                    .outputs = {{change - kFee, orvane::testkit::addressOf(2)}},
                                                    .timestamp = chain.tip().timestamp,
                                                    .message = "chained " + height})};
    }

    // Merkle root, state root after the block on the model's set and proof of work.
    void reseal(Block& block) const {
        block.finalizeMerkleRoot();
        UTXOSet after = model.utxoSet();
        try {
            orvane::testkit::applyBlock(block, after);
            block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
        } catch (const std::invalid_argument&) {
            // an input that is not unspent: refused before its root counts
        }
        orvane::testkit::mineBlock(block);
    }

    // One random step of the run.
    void step(std::mt19937_64& random) {
        switch (random() % 6) {
            case 0: {
                SCOPED_TRACE("coinbase-only block");
                EXPECT_TRUE(deliver(model.addBlock()));
                break;
            }
            case 1: {
                SCOPED_TRACE("signed spends");
                const std::vector<Transaction> txs = spends(model, random() % 2 == 0);
                EXPECT_TRUE(deliver(txs.empty() ? model.addBlock() : model.addBlockSpending(txs)));
                break;
            }
            case 2: {
                SCOPED_TRACE("refused block");
                refusedBlock(random);
                break;
            }
            case 3: {
                SCOPED_TRACE("orphan that connects later");
                ChainBuilder ahead = model;
                const Block first = ahead.addBlock();
                const Block second = ahead.addBlock();
                EXPECT_FALSE(deliver(second));
                EXPECT_TRUE(deliver(first));
                model = ahead;
                break;
            }
            default: {
                SCOPED_TRACE("reorganisation onto a heavier branch");
                const int32_t depth = 1 + static_cast<int32_t>(random() % 3);
                ChainBuilder branch = model.branchAt(model.height() - depth,
                                                     optionsTagged("branch " + std::to_string(random())));
                const std::vector<Transaction> txs = spends(branch, false);
                for (int32_t i = 0; i <= depth; ++i) {
                    const Block block = i == 0 && !txs.empty() ? branch.addBlockSpending(txs) : branch.addBlock();
                    EXPECT_FALSE(deliver(block)) << "a block that does not extend the tip waits as an orphan";
                }
                resolveOrphans();
                model = branch;
                break;
            }
        }
        expectBothFollowTheModel();
    }

    // The next block broken at one of the rules that read or write the set.
    void refusedBlock(std::mt19937_64& random) {
        Block block = model.makeNextBlock();
        switch (random() % 4) {
            case 0:  // commits to the state before the block
                block.stateRoot = model.tip().stateRoot;
                orvane::testkit::mineBlock(block);
                break;
            case 1:  // claims one orvling too many
                block.transactions.front().outputs[0].amount += 1;
                block.transactions.front().id = block.transactions.front().calculateId();
                reseal(block);
                break;
            case 2: {  // spends one coin twice
                const std::vector<Transaction> txs = spends(model, false);
                if (txs.empty()) return;
                Transaction again = txs.front();
                again.message += " again";
                orvane::testkit::resign(again, {&orvane::testkit::fixtureWallet(0)});
                block = model.makeNextBlock();
                block.transactions.push_back(txs.front());
                block.transactions.push_back(again);
                block.transactions.front().outputs[0].amount += 2 * kFee;
                block.transactions.front().id = block.transactions.front().calculateId();
                reseal(block);
                break;
            }
            default: {  // a spend whose signature does not verify, after a valid one
                std::vector<Transaction> txs = spends(model, true);
                if (txs.size() < 2) return;
                txs[1].witnesses[0].pqSignature[0] ^= 1;
                orvane::testkit::refreshId(txs[1]);
                block = model.makeNextBlockSpending({txs[0]});
                block.transactions.push_back(txs[1]);
                block.transactions.front().outputs[0].amount += kFee;
                block.transactions.front().id = block.transactions.front().calculateId();
                reseal(block);
                break;
            }
        }
        expectRefusedWithoutTrace(block);
    }

    orvane::test::TemporaryHome home;
    std::optional<RecordedNode> fast;
    std::optional<RecordedNode> reference;
    ChainBuilder model;
};

TEST_F(UtxoViewEquivalenceTest, RandomRunsOfBlocksGiveTheSameVerdictsRootsBytesAndTips) {
    for (const uint64_t seed : {451, 452}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        for (int i = 0; i < kSteps && !HasFatalFailure(); ++i) step(random);
    }
}

}  // namespace
