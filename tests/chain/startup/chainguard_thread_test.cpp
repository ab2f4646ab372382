// The ChainGuard thread of a node on a stored chain mined under the
// proof-of-work seam: the eight training features of a block, the replay
// along the chain with a checkpoint stored every 50 heights and at stop, the
// stored checkpoint confirmed by the next start, the reset when a
// reorganisation replaces the model's block, a failed checkpoint write that
// is retried, and a stop that ends the idle wait at once.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/store/StoreKeys.h"
#include "consensus/ChainGuardState.h"
#include "support/fork_chains.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::branchOptions;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::writeActiveChain;
using orvane::testkit::ChainBuilder;
using orvane::testkit::StoreCall;
using Clock = std::chrono::steady_clock;

// ---- Features -------------------------------------------------------------------

// `count` copies of the block's coinbase, each paying `outputs` outputs.
void fillTransactions(Block& block, size_t count, size_t outputs) {
    Transaction tx = block.transactions[0];
    tx.outputs.resize(outputs, tx.outputs[0]);
    block.transactions.assign(count, tx);
}

class ChainGuardFeaturesTest : public NodeFixture {};

TEST_F(ChainGuardFeaturesTest, EachFeatureIsScaledAndCappedAsTheModelExpects) {
    const std::unique_ptr<Node> node = openNodeQuietly();
    ChainBuilder chain;
    const Block prev = chain.addBlock();
    const Block plain = chain.makeNextBlock();
    const auto bitsWith = [](uint32_t bits) {
        return [bits](Block& block) { block.bits = bits; };
    };
    const auto after = [&](int64_t seconds) {
        return [&prev, seconds](Block& block) { block.timestamp = prev.timestamp + seconds; };
    };
    const auto transactions = [](size_t count, size_t outputs = 1) {
        return [count, outputs](Block& block) { fillTransactions(block, count, outputs); };
    };
    struct Case {
        const char* name;
        std::function<void(Block&)> edit;
        size_t feature;
        int expected;
    };
    const Case cases[] = {
        {"300 s after the parent", after(300), 0, 85},
        {"3600 s after the parent", after(3600), 0, 1024},
        {"7200 s after the parent", after(7200), 0, 1024},
        {"at the parent's second", after(0), 0, 0},
        {"before the parent", after(-10), 0, 0},
        {"3 transactions", transactions(3), 1, 0},
        {"4 transactions", transactions(4), 1, 1},
        {"4095 transactions", transactions(4095), 1, 1023},
        {"4096 transactions", transactions(4096), 1, 1024},
        {"4097 transactions", transactions(4097), 1, 1024},
        {"no transactions: no average size", transactions(0), 3, 0},
        {"base bits: exponent", bitsWith(0x1e00ffff), 4, 960},
        {"base bits: mantissa", bitsWith(0x1e00ffff), 5, 3},
        {"exponent byte 0x20", bitsWith(0x2000ffff), 4, 1024},
        {"exponent byte 0x21", bitsWith(0x21000001), 4, 1024},
        {"largest mantissa", bitsWith(0x1dffffff), 5, 1024},
        {"2000 outputs, truncated", transactions(2, 1000), 7, 31},
        {"outputs capped at 65536", transactions(70, 1000), 7, 1024},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Block block = plain;
        row.edit(block);
        EXPECT_EQ(node->toNeuralFeatures(block, prev)[row.feature], row.expected);
    }

    // The sizes: the whole encoding on a 16 MiB scale, the average
    // transaction encoding on a 10 MiB one.
    Block sized = plain;
    fillTransactions(sized, 8, 1000);
    const std::array<int, 8> features = node->toNeuralFeatures(sized, prev);
    EXPECT_EQ(features[2], static_cast<int>(sized.toRawData().size() * 1024 / 16777216));
    EXPECT_EQ(features[3], static_cast<int>(node->calculateTransactionSize(sized.transactions[0]) * 1024 / 10485760));
    EXPECT_GT(features[2], 0);
    EXPECT_GT(features[3], 0);
}

// ---- The thread -------------------------------------------------------------------

// Each checkpoint the node's store took: its height and when. Safe from the
// ChainGuard thread and the test.
class CheckpointLog {
public:
    void record(uint32_t height) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({height, Clock::now()});
    }

    [[nodiscard]] std::vector<uint32_t> heights() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> heights;
        for (const Entry& entry : entries_) heights.push_back(entry.height);
        return heights;
    }

    [[nodiscard]] Clock::time_point lastTime() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_.empty() ? Clock::time_point{} : entries_.back().at;
    }

    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    struct Entry {
        uint32_t height;
        Clock::time_point at;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // mutex_
};

// Passes every call to the node's store and notes each checkpoint it took.
class CheckpointRecordingStore final : public ChainStore {
public:
    CheckpointRecordingStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<CheckpointLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}

    StoreStatus get(std::string_view key, std::string& value) const override { return inner_->get(key, value); }
    StoreStatus put(std::string_view key, std::string_view value, bool sync) override {
        const StoreStatus status = inner_->put(key, value, sync);
        if (status.ok && key == LDB_KEY_CHAINGUARD_CHECKPOINT) {
            const auto height = ChainGuardV1::wellFormedCheckpointHeight(value, ChainGuardNeural::profileHash());
            log_->record(height.value_or(UINT32_MAX));
        }
        return status;
    }
    StoreStatus remove(std::string_view key, bool sync) override { return inner_->remove(key, sync); }
    StoreStatus write(const StoreBatch& batch, bool sync) override { return inner_->write(batch, sync); }

private:
    std::unique_ptr<ChainStore> inner_;
    std::shared_ptr<CheckpointLog> log_;
};

class ChainGuardThreadTest : public orvane::test::ForkFixture {
protected:
    // A node with ChainGuard on the stored `chain`, its checkpoints noted in `checkpoints`.
    void openGuarded(const ChainBuilder& chain) {
        editStore([&](ChainStore& store) { writeActiveChain(store, chain.blocks()); });
        reopenGuarded();
    }

    void reopenGuarded() {
        closeNode();
        const Node::StoreOpener faulty = orvane::testkit::faultyLevelDbOpener(control);
        const std::shared_ptr<CheckpointLog> log = checkpoints;
        const Node::StoreOpener opener = [faulty, log](const std::string& path, std::string& error) {
            std::unique_ptr<ChainStore> inner = faulty(path, error);
            return inner ? std::make_unique<CheckpointRecordingStore>(std::move(inner), log) : nullptr;
        };
        (void)stderrOf([&] { node = std::make_unique<Node>(dbPath(), Node::CHAINGUARD_ENABLED, opener); });
        ASSERT_NE(node->chainGuard, nullptr);
        ASSERT_TRUE(node->chainGuard->status().ready);
    }

    void closeNode() {
        (void)stderrOf([&] { node.reset(); });
    }

    // Waits (a few seconds at most) until `done` holds for the model's status.
    [[nodiscard]] bool waitForModel(const std::function<bool(const ChainGuardNeural::Status&)>& done,
                                    std::chrono::milliseconds poll = std::chrono::milliseconds(5)) const {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (done(node->chainGuard->status())) return true;
            std::this_thread::sleep_for(poll);
        }
        return false;
    }

    // Waits until the model stands caught up on the block `tip`.
    [[nodiscard]] bool waitUntilCaughtUpOn(const Block& tip) const {
        return waitForModel([&](const ChainGuardNeural::Status& status) {
            return status.caughtUp && status.height == static_cast<uint32_t>(tip.index) && status.tipHash == tip.hash;
        });
    }

    std::shared_ptr<CheckpointLog> checkpoints = std::make_shared<CheckpointLog>();
};

TEST_F(ChainGuardThreadTest, AnEmptyChainLeavesTheModelAtGenesisNotCaughtUp) {
    reopenGuarded();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ChainGuardNeural::Status status = node->chainGuard->status();
    EXPECT_EQ(status.height, 0u);
    EXPECT_FALSE(status.caughtUp);
    EXPECT_EQ(status.error, "");
}

TEST_F(ChainGuardThreadTest, TheReplayStoresACheckpointEvery50HeightsAndAtStopAndTheNextStartConfirmsIt) {
    ChainBuilder chain;
    chain.addBlocks(120);
    openGuarded(chain);
    ASSERT_TRUE(waitUntilCaughtUpOn(chain.tip())) << node->chainGuard->status().error;
    EXPECT_EQ(node->chainGuard->status().error, "");
    closeNode();
    EXPECT_EQ(checkpoints->heights(), (std::vector<uint32_t>{50, 100, 120}));
    EXPECT_EQ(storedValue(LDB_KEY_CHAINGUARD_CHECKPOINT).size(), 1352u);

    // The model is replayed again, never loaded; its own record at 120 is
    // queued and found equal when the replay reaches it.
    checkpoints->clear();
    reopenGuarded();
    ASSERT_TRUE(waitUntilCaughtUpOn(chain.tip()));
    EXPECT_TRUE(node->chainGuard->status().storedCheckpointMatched);
    closeNode();
    EXPECT_EQ(checkpoints->heights(), (std::vector<uint32_t>{50, 100, 120}));
}

TEST_F(ChainGuardThreadTest, AReorganisationThatReplacesTheModelsBlockResetsItAndTheCheckpointCountStartsAgain) {
    ChainBuilder chain;
    chain.addBlocks(2);
    ChainBuilder rival = chain.branchAt(2, branchOptions("rival"));
    chain.addBlocks(58);
    rival.addBlocks(59);  // one block more: more work
    openGuarded(chain);
    ASSERT_TRUE(waitUntilCaughtUpOn(chain.tip()));
    EXPECT_EQ(checkpoints->heights(), std::vector<uint32_t>{50});

    pool(slice(rival, 3, rival.height()));
    (void)stderrOf([&] { node->tryConnectOrphans(); });
    ASSERT_EQ(node->latestBlock.hash, rival.tip().hash);
    ASSERT_TRUE(waitUntilCaughtUpOn(rival.tip())) << node->chainGuard->status().error;
    EXPECT_EQ(node->chainGuard->status().error, "");
    closeNode();
    // Counting from 0 again after the reset: 50 once more, then the stop.
    EXPECT_EQ(checkpoints->heights(), (std::vector<uint32_t>{50, 50, 61}));
}

TEST_F(ChainGuardThreadTest, AFailedCheckpointWriteIsTheModelsErrorAndTheNextStepWritesAgain) {
    ChainBuilder chain;
    chain.addBlocks(70);
    control->failKey(StoreCall::Put, LDB_KEY_CHAINGUARD_CHECKPOINT);
    openGuarded(chain);
    ASSERT_TRUE(waitForModel([](const ChainGuardNeural::Status& status) { return !status.error.empty(); }));
    EXPECT_EQ(node->chainGuard->status().error,
              "AI checkpoint: " + std::string(orvane::testkit::FaultControl::kInjectedFault));
    EXPECT_EQ(node->chainGuard->status().height, 50u) << "the step trained before its write failed";
    control->clearFaults();

    ASSERT_TRUE(waitUntilCaughtUpOn(chain.tip()));
    EXPECT_EQ(node->chainGuard->status().error, "");
    closeNode();
    // The height of the last stored checkpoint did not move on the failure,
    // so the very next step, at 51, writes.
    EXPECT_EQ(checkpoints->heights(), (std::vector<uint32_t>{51, 70}));
}

TEST_F(ChainGuardThreadTest, DestroyingTheNodeEndsTheIdleWaitAtOnce) {
    ChainBuilder chain;
    chain.addBlocks(3);
    openGuarded(chain);
    // Caught up, the thread ends its pass, pauses 10 ms, finds nothing to do
    // and waits 500 ms; the stop comes early in that wait.
    ASSERT_TRUE(waitUntilCaughtUpOn(chain.tip()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point stopAsked = Clock::now();
    closeNode();
    ASSERT_EQ(checkpoints->heights(), std::vector<uint32_t>{3}) << "the stop stores the checkpoint";
    // The checkpoint at stop is the thread's last act; a missed wake-up
    // would put it about 400 ms after the request.
    EXPECT_LT(checkpoints->lastTime() - stopAsked, std::chrono::milliseconds(300));
}

}  // namespace
