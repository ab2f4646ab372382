// Block acceptance: a chain stored block by block, the genesis identity,
// the paths of held, parked, colliding, invalid and unstorable blocks, the
// announcement to the peers, concurrent delivery, a commit that survives a
// failed mempool cleaning, the block-0 requests made without the chain-state
// locks, and the mined-block gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "support/StderrCapture.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"
#include "testkit/RecordingNetwork.h"

namespace {

using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::RecordingNetwork;
using orvane::testkit::StoreCall;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BlockAcceptanceTest : public orvane::test::NodeFixture {
protected:
    void SetUp() override { node = openNodeQuietly(); }
    void TearDown() override {
        if (node) node->setNetworkNode(nullptr);
    }

    // Offers the builder's blocks from `from` on, each of which must be accepted.
    void deliver(const ChainBuilder& chain, int from = 0) {
        const orvane::test::StderrCapture quiet;
        for (size_t h = static_cast<size_t>(from); h < chain.blocks().size(); ++h) {
            ASSERT_TRUE(node->addBlock(chain.blocks()[h])) << "height " << h;
        }
    }

    // The call's result and what it wrote.
    std::pair<bool, std::string> offer(const Block& block) {
        bool accepted = false;
        const std::string text = stderrOf([&] { accepted = node->addBlock(block); });
        return {accepted, text};
    }

    void expectTip(const ChainBuilder& chain) const {
        EXPECT_EQ(node->getChainSize(), chain.height() + 1);
        EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
        EXPECT_EQ(node->utxoSet, chain.utxoSet());
        int64_t supply = 0;
        for (int32_t h = 1; h <= chain.height(); ++h) supply += orvane::testkit::blockReward(h);
        EXPECT_EQ(node->getTotalMined(), supply);
    }

    std::unique_ptr<Node> node;
    RecordingNetwork network;
};

TEST_F(BlockAcceptanceTest, BuildsAStoredChainBlockByBlockThatSurvivesAReopen) {
    ChainBuilder chain;
    chain.addBlocks(8);
    deliver(chain);
    expectTip(chain);
    for (const Block& block : chain.blocks()) EXPECT_EQ(node->getBlockByIndex(block.index).hash, block.hash);

    // The store alone carries the chain: a reopened node finds the same tip and supply.
    node.reset();
    EXPECT_EQ(storedValue(LDB_KEY_TOTAL_MINED_SUPPLY), std::to_string(8 * orvane::testkit::blockReward(1)));
    node = openNodeQuietly();
    EXPECT_EQ(node->latestBlock.hash, chain.tip().hash);
}

TEST_F(BlockAcceptanceTest, AcceptsGenesisOnlyWhenItEqualsTheBuiltInOne) {
    Block altered = node->createAlphaBlock();
    altered.data += "x";
    auto [accepted, text] = offer(altered);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(contains(text, "[REJECT Node] Block 0 is not the canonical alpha block.\n")) << text;
    EXPECT_TRUE(node->isChainEmpty());

    // Decoded from its bytes, as a peer delivers it.
    std::tie(accepted, text) = offer(Block::fromRawData(node->createAlphaBlock().toRawData()));
    EXPECT_TRUE(accepted) << text;
    EXPECT_TRUE(contains(text, "Orvane Block 0 successfully passed hardcore validation!")) << text;
    EXPECT_EQ(node->getChainSize(), 1);

    // Sent again: held already, nothing written.
    const uint64_t writes = control->calls(StoreCall::Write);
    std::tie(accepted, text) = offer(node->createAlphaBlock());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(contains(text, "[INFO Node] Orvane block already exists with correct hash. Skipping duplicate.\n"));
    EXPECT_EQ(control->calls(StoreCall::Write), writes);
}

TEST_F(BlockAcceptanceTest, ReportsAStoredGenesisOfAnotherNetworkAndLeavesItInPlace) {
    deliver(ChainBuilder{});
    Block foreign = node->createAlphaBlock();
    foreign.hash = std::string(64, 'f');
    const std::string foreignBytes = foreign.toRawData();
    ASSERT_TRUE(node->db->put(LDB_KEY_BLOCK_PREFIX + "0", foreignBytes, false).ok);

    const auto [accepted, text] = offer(node->createAlphaBlock());
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(contains(text,
                         "[CHAIN IDENTITY] Existing database belongs to a different Orvane network/protocol.\n"
                         "[CHAIN IDENTITY]   Expected alpha: " +
                             std::string(Block::HARDCORE_HASH) + "\n[CHAIN IDENTITY]   Stored alpha:   " +
                             std::string(64, 'f') + "\n[CHAIN IDENTITY] Refusing automatic deletion"))
        << text;
    std::string stored;
    ASSERT_TRUE(node->db->get(LDB_KEY_BLOCK_PREFIX + "0", stored).ok);
    EXPECT_EQ(stored, foreignBytes);
}

TEST_F(BlockAcceptanceTest, ABlockAlreadyHeldIsTrueWithoutBeingJudgedOrWrittenAgain) {
    ChainBuilder chain;
    chain.addBlocks(3);
    deliver(chain);
    const uint64_t writes = control->calls(StoreCall::Write);
    const auto [accepted, text] = offer(chain.blocks()[2]);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(control->calls(StoreCall::Write), writes);
    EXPECT_FALSE(contains(text, "passed all hardcore validations")) << text;
    expectTip(chain);

    // The stored block cannot be read: nothing is written over that height.
    control->failKey(StoreCall::Get, StoreKeys::block(2));
    const auto [unread, unreadText] = offer(chain.blocks()[2]);
    control->clearFaults();
    EXPECT_FALSE(unread);
    EXPECT_TRUE(contains(unreadText, "[CHAIN] Missing installed block at height 2; refusing unsafe historical "
                                     "insertion.\n"))
        << unreadText;
    EXPECT_EQ(control->calls(StoreCall::Write), writes);
    EXPECT_FALSE(node->hasOrphanBlock(chain.blocks()[2].hash));
    expectTip(chain);
}

// Blocks that do not extend the tip wait in the orphan pool and leave the chain as it was.
TEST_F(BlockAcceptanceTest, ParksBlocksThatDoNotExtendTheTip) {
    ChainBuilder chain;
    chain.addBlocks(4);
    ChainBuilder held = chain.branchAt(1, {});
    deliver(held);

    Block wrongIndex = chain.blocks()[2];
    wrongIndex.index = 3;  // names the tip as parent but skips a height
    orvane::testkit::mineBlock(wrongIndex);  // a made-up proof would be refused before the chain is asked
    const struct {
        const char* name;
        Block block;
        std::string line;
    } cases[] = {
        {"gap", chain.blocks()[3], "[ORPHAN Node] Block doesn't connect to current tip. Expected: " + held.tip().hash +
                                        ", Got: " + chain.blocks()[3].previousHash +
                                        " - Storing as orphan for potential reorg...\n"},
        {"index", wrongIndex, "[ORPHAN Node] Block index doesn't follow sequence. Expected: 2, Got: 3 - Storing as "
                              "orphan...\n"},
    };
    for (const auto& c : cases) {
        const auto [accepted, text] = offer(c.block);
        EXPECT_FALSE(accepted) << c.name;
        EXPECT_TRUE(contains(text, c.line)) << c.name << "\n" << text;
        expectTip(held);
    }
}

TEST_F(BlockAcceptanceTest, OnAnEmptyChainAsksEveryPeerForBlockZeroAndParksTheBlock) {
    ChainBuilder chain;
    chain.addBlocks(1);
    network.setConnectedPeers({"10.0.0.1:9333", "10.0.0.2:9333"});
    node->setNetworkNode(&network);

    const auto [accepted, text] = offer(chain.tip());
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(contains(text,
                         "[SYNC] Non-orvane block #1 received but chain is empty.\n"
                         "[SYNC] Requesting Orvane Block (block #0) from network...\n"
                         "[SYNC] Requesting block #0 from 10.0.0.1:9333\n"
                         "[SYNC] Requesting block #0 from 10.0.0.2:9333\n"))
        << text;
    EXPECT_TRUE(node->isChainEmpty());
    EXPECT_TRUE(network.announcedBlocks().empty());
}

TEST_F(BlockAcceptanceTest, RefusesCollidingInvalidAndUnstorableBlocksWithMemoryUntouched) {
    ChainBuilder chain;
    chain.addBlocks(2);
    deliver(chain);
    const Block next = chain.makeNextBlock();

    Block badRoot = next;
    badRoot.stateRoot = std::string(64, '0');
    orvane::testkit::mineBlock(badRoot);
    // A transaction an active block holds: the collision is judged before
    // anything else of the block.
    Block colliding = next;
    colliding.transactions[0] = chain.blocks()[2].transactions[0];

    // A failed write is its own outcome, apart from the refusals: it says
    // nothing of the block, so its sender must not be blamed for it.
    const struct {
        const char* name;
        Block block;
        std::function<void()> arrange;
        std::string line;
        Node::AddOutcome outcome;
    } cases[] = {
        {"collision", colliding, [] {},
         "[REJECT Node] Block 3 reuses a transaction id already present in the active chain.\n",
         Node::AddOutcome::Refused},
        {"invalid", badRoot, [] {}, "[REJECT Node] Block 3 FAILED VALIDATION and was rejected.\n",
         Node::AddOutcome::Refused},
        {"store", next, [&] { control->failNth(StoreCall::Write, 1); },
         "[ERROR Node] Failed to save block 3. Possible I/O or DB error.\n", Node::AddOutcome::StoreFailed},
    };
    for (const auto& c : cases) {
        c.arrange();
        Node::AddOutcome outcome = Node::AddOutcome::Added;
        const std::string text = stderrOf([&] { outcome = node->addBlockReporting(c.block); });
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_TRUE(contains(text, c.line)) << c.name << "\n" << text;
        expectTip(chain);
        (void)node->db->remove(LDB_KEY_TX_INDEX_PREFIX + next.transactions[0].id, false);
        control->clearFaults();
    }

    // A refusal is not remembered: the sound block is judged afresh and
    // accepted, also when a stale index record (left by a write that landed
    // after reporting a failure) names an active block that does not hold
    // its transaction.
    ASSERT_TRUE(node->db->put(LDB_KEY_TX_INDEX_PREFIX + next.transactions[0].id, "1", false).ok);
    EXPECT_TRUE(offer(next).first);
    chain.append(next);
    expectTip(chain);
}

// The store holds the block once its batch is written; a mempool cleaning
// that throws afterwards must not leave the old tip, supply or light-wallet
// state in memory over it, nor stop the waiting child from connecting after it.
TEST_F(BlockAcceptanceTest, AMempoolCleaningThatThrowsAfterTheWriteStillFinishesTheCommit) {
    ChainBuilder chain;
    chain.addBlocks(2);
    deliver(chain);
    ChainBuilder ahead = chain;
    const Block next = ahead.addBlock();
    const Block child = ahead.addBlock();
    EXPECT_FALSE(offer(child).first) << "parked until its parent arrives";
    Transaction unencodable;  // more witnesses than inputs: sizing the pool throws
    unencodable.witnesses.emplace_back();
    {
        const std::lock_guard<std::mutex> lock(node->mempoolMutex);
        node->pendingTransactions.push_back(unencodable);
    }
    {
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        node->lightWalletHeight = chain.height();
        node->lightWalletBlockHash = chain.tip().hash;
        node->lightWalletUtxoSet = chain.utxoSet();
    }

    const auto [accepted, text] = offer(next);
    EXPECT_TRUE(accepted) << text;
    for (const char* index : {"3", "4"}) {
        EXPECT_TRUE(contains(text, std::string("Mempool cleaning after block #") + index +
                                       " failed: Mempool byte accounting exceeds local limit; the block stays "
                                       "committed."))
            << text;
    }
    EXPECT_FALSE(node->hasOrphanBlock(child.hash));
    expectTip(ahead);
    {
        const std::lock_guard<std::mutex> lock(node->utxoMutex);
        EXPECT_EQ(node->lightWalletHeight, -1);
        EXPECT_TRUE(node->lightWalletUtxoSet.empty());
        EXPECT_TRUE(node->lightWalletBlockHash.empty());
    }
    node.reset();
    EXPECT_EQ(storedValue(LDB_KEY_LATEST_BLOCK_INDEX), "4");
    node = openNodeQuietly();
    expectTip(ahead);
}

// A stand-in network whose block request checks, from another thread, that
// the chain-state locks are free while a peer is being asked.
class LockProbingNetwork final : public ChainNetwork {
public:
    explicit LockProbingNetwork(Node& node) : node_(node) {}
    void broadcastNewBlock(const Block&) override {}
    void broadcastNewTransaction(const Transaction&) override {}
    [[nodiscard]] std::vector<std::string> getConnectedPeers() const override {
        return {"10.0.0.1:9333", "10.0.0.2:9333"};
    }
    [[nodiscard]] std::string requestBlockByIndex(const std::string&, int32_t) override {
        std::thread probe([this] {
            const bool chainFree = node_.chainMutex.try_lock();
            if (chainFree) node_.chainMutex.unlock();
            const bool utxoFree = node_.utxoMutex.try_lock();
            if (utxoFree) node_.utxoMutex.unlock();
            requestsWithLocksFree_ += chainFree && utxoFree ? 1 : 0;
        });
        probe.join();
        ++requests_;
        return {};
    }
    [[nodiscard]] int32_t bestPeerHeight() const override { return -1; }

    [[nodiscard]] int requests() const { return requests_; }
    [[nodiscard]] int requestsWithLocksFree() const { return requestsWithLocksFree_; }

private:
    Node& node_;
    int requests_ = 0;
    int requestsWithLocksFree_ = 0;
};

TEST_F(BlockAcceptanceTest, AsksThePeersForBlockZeroWithoutHoldingTheChainStateLocks) {
    ChainBuilder chain;
    chain.addBlocks(1);
    LockProbingNetwork probing(*node);
    node->setNetworkNode(&probing);
    const auto [accepted, text] = offer(chain.tip());
    node->setNetworkNode(nullptr);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(probing.requests(), 2);
    EXPECT_EQ(probing.requestsWithLocksFree(), 2) << "a slow peer would stall every other caller";
    EXPECT_TRUE(node->hasOrphanBlock(chain.tip().hash));
}

TEST_F(BlockAcceptanceTest, AnnouncesTheNewTipUnlessItIsFarBelowTheBestPeerHeight) {
    ChainBuilder chain;
    chain.addBlocks(2);
    deliver(chain, 0);
    node->setNetworkNode(&network);

    // The best peer height as a distance above the offered block (none: no peer reported one).
    const struct {
        std::optional<int32_t> bestAbove;
        bool announced;
    } cases[] = {{std::nullopt, true}, {5, true}, {6, false}, {40, false}, {0, true}, {-3, true}};
    for (const auto& c : cases) {
        const Block next = chain.addBlock();
        const int32_t best = c.bestAbove ? next.index + *c.bestAbove : -1;
        network.setBestPeerHeight(best);
        const size_t before = network.announcedBlocks().size();
        const auto [accepted, text] = offer(next);
        ASSERT_TRUE(accepted) << text;
        const std::vector<Block> announced = network.announcedBlocks();
        SCOPED_TRACE("block " + std::to_string(next.index) + ", best " + std::to_string(best));
        if (c.announced) {
            ASSERT_EQ(announced.size(), before + 1);
            EXPECT_EQ(announced.back().hash, next.hash);
            EXPECT_TRUE(contains(text, "[PERF] Block " + std::to_string(next.index) +
                                           " broadcast completed (at chain tip).\n"));
        } else {
            EXPECT_EQ(announced.size(), before);
            EXPECT_TRUE(contains(text, "[SYNC] Skipping broadcast for block " + std::to_string(next.index) +
                                           " (syncing: local=" + std::to_string(next.index) +
                                           ", network=" + std::to_string(best) + ")\n"))
                << text;
        }
    }
}

// A heavier branch waits in the pool when a block lands on the tip: orphan
// resolution replaces the new block at once, so it is not announced (the
// new tip is), and the mined-block gate reports the loss to the miner.
TEST_F(BlockAcceptanceTest, ABlockThatOrphanResolutionReplacesIsNotAnnounced) {
    ChainBuilder chain;
    chain.addBlocks(2);
    deliver(chain);
    ChainBuilder rival = chain.branchAt(1, {.tag = "rival"});
    rival.addBlocks(3);  // heights 2..4: more work than 2..3 of the extended chain
    {
        const orvane::test::StderrCapture quiet;
        for (int h = 2; h <= 4; ++h) node->addOrphanBlock(rival.blocks()[h]);
    }
    node->setNetworkNode(&network);

    const Block mined = chain.makeNextBlock();
    bool result = true;
    const std::string text = stderrOf([&] { result = node->acceptMinedBlock(mined); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(contains(text, "[REORG] Not broadcasting block 3 because orphan resolution replaced it before "
                               "propagation.\n"))
        << text;
    EXPECT_TRUE(contains(text, "[FORK MINED] Local block lost fork choice before confirmation. Rebuilding the mining "
                               "template.\n"))
        << text;
    const std::vector<Block> announced = network.announcedBlocks();
    ASSERT_EQ(announced.size(), 1u) << "only the new tip";
    EXPECT_EQ(announced.front().hash, rival.tip().hash);
    expectTip(rival);
}

TEST_F(BlockAcceptanceTest, ConcurrentDeliveryOfTheSameBlocksBuildsOneChain) {
    ChainBuilder chain;
    chain.addBlocks(12);
    node->setNetworkNode(&network);
    {
        const orvane::test::StderrCapture quiet;
        ASSERT_TRUE(node->addBlock(chain.blocks()[0]));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (size_t h = 1; h < chain.blocks().size(); ++h) (void)node->addBlock(chain.blocks()[h]);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    expectTip(chain);
    // Each height is announced once, by the call that accepted it (announcements
    // run outside the locks, so their order between threads is free).
    std::vector<Block> announced = network.announcedBlocks();
    std::sort(announced.begin(), announced.end(), [](const Block& a, const Block& b) { return a.index < b.index; });
    ASSERT_EQ(announced.size(), chain.blocks().size());
    for (size_t i = 0; i < announced.size(); ++i) EXPECT_EQ(announced[i].hash, chain.blocks()[i].hash);
}

TEST_F(BlockAcceptanceTest, TheMinedBlockGateRefusesStaleAndFutureWork) {
    ChainBuilder chain;
    chain.addBlocks(3);
    ChainBuilder rival = chain.branchAt(1, {.tag = "rival"});
    rival.addBlocks(1);
    ChainBuilder stored = chain.branchAt(2, {});
    deliver(stored);
    ChainBuilder ahead = stored;
    ahead.addBlocks(2);

    const struct {
        const char* name;
        Block block;
        bool result;
        std::string line;
    } cases[] = {
        {"canonical", chain.blocks()[2], true, "[INFO MINED] Exact block is already canonical.\n"},
        {"old height", rival.blocks()[2], false,
         "[STALE MINED] Rejecting solved block on an old height; the miner must rebuild from the active tip.\n"},
        {"future", ahead.blocks()[4], false, "[STALE MINED] Rejecting future local template at height 4; expected 3.\n"},
        {"not on tip", rival.makeNextBlock(), false,
         "[STALE MINED] Solved block no longer extends the active tip. Rebuilding the mining template.\n"},
        {"accepted", chain.blocks()[3], true, "[SUCCESS MINED] Block #3 is canonical; new chain size: 4\n"},
    };
    for (const auto& c : cases) {
        bool result = !c.result;
        const std::string text = stderrOf([&] { result = node->acceptMinedBlock(c.block); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_TRUE(contains(text, c.line)) << c.name << "\n" << text;
    }
    expectTip(chain);
}

}  // namespace
