// The chain state's UTXO snapshot: export of the active set at the tip, the
// cache in the store with its restore at start-up, and every reason the
// restore refuses a cached value (the node then keeps the set it had).
#include <functional>

#include <gtest/gtest.h>

#include "chain/store/StoreKeys.h"
#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSetUpdate.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::errorOf;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::writeActiveBlock;
using orvane::testkit::writeActiveChain;
using orvane::testkit::ChainBuilder;
using orvane::testkit::StoreCall;

constexpr const char* kStaleLine = "[UTXO CACHE] Stale or invalid snapshot rejected; replaying the chain.\n";
constexpr const char* kSupplyLine = "[UTXO CACHE] Supply metadata mismatch; refusing cached state.\n";
constexpr const char* kSavedLine = "[UTXO CACHE] Saved authenticated state for block #3 (3 entries).\n";

UTXOSet setAfter(const std::vector<Block>& blocks) {
    UTXOSet set;
    for (const Block& block : blocks) UtxoSetUpdate::applyBlock(block, set);
    return set;
}

class NodeSnapshotTest : public NodeFixture {
protected:
    // Blocks 0 to 3 stored as the active chain, with the supply they mined.
    void storeChain(int blocksAfterGenesis = 3) {
        chain.addBlocks(blocksAfterGenesis);
        editStore([&](ChainStore& store) {
            writeActiveChain(store, chain.blocks());
            ASSERT_TRUE(store.put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(minedSupply())).ok);
        });
    }

    [[nodiscard]] int64_t minedSupply() const {
        return Block::INITIAL_BLOCK_REWARD * static_cast<int64_t>(chain.blocks().size() - 1);
    }

    [[nodiscard]] UTXOSet tipSet() const { return setAfter(chain.blocks()); }

    // The snapshot of `set` anchored at the stored block at `height`.
    [[nodiscard]] std::string snapshotAt(int height, const UTXOSet& set) const {
        const Block& anchor = chain.blocks().at(static_cast<size_t>(height));
        return UtxoSnapshot::encode(anchor.index, anchor.hash, UtxoRoot::calculateUtxoRoot(set), set);
    }

    void cache(const std::string& snapshot) {
        editStore([&](ChainStore& store) { ASSERT_TRUE(store.put(LDB_KEY_LOCAL_UTXO_SNAPSHOT, snapshot).ok); });
    }

    ChainBuilder chain;
};

TEST_F(NodeSnapshotTest, ExportParseAndRestartRoundTrip) {
    storeChain();
    auto node = openNodeQuietly();
    node->utxoSet = tipSet();

    const std::string snapshot = node->exportUtxoSnapshot();
    EXPECT_EQ(node->exportUtxoSnapshot(), snapshot) << "the same tip exports the same bytes";
    UTXOSet parsed = {{{"stale", 0}, {}}};
    Node::UtxoSnapshotInfo info;
    ASSERT_TRUE(Node::parseUtxoSnapshot(snapshot, parsed, info));
    EXPECT_EQ(parsed, tipSet());
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.blockHash, chain.blocks().back().hash);
    EXPECT_EQ(info.utxoRoot, chain.blocks().back().stateRoot);
    EXPECT_EQ(info.cumulativeWork, "");
    EXPECT_EQ(info.utxoCount, 3u);

    EXPECT_EQ(stderrOf([&] { node->saveUTXOSet(); }),
              "[UTXO CACHE] Saved authenticated state for block #3 (3 entries).\n");

    // The shut-down saves it again; the next start takes the set from the cache.
    (void)stderrOf([&] { node.reset(); });
    EXPECT_EQ(storedValue(LDB_KEY_LOCAL_UTXO_SNAPSHOT), snapshot);
    const std::string log = stderrOf([&] { node = openNode(); });
    EXPECT_NE(log.find("[UTXO CACHE] Loaded authenticated state for block #3 (3 entries).\n"), std::string::npos)
        << log;
    EXPECT_EQ(node->utxoSet, tipSet());
}

TEST_F(NodeSnapshotTest, GenesisOnlyChainExportsTheEmptySet) {
    storeChain(0);
    auto node = openNodeQuietly();
    const std::string snapshot = node->exportUtxoSnapshot();
    EXPECT_EQ(snapshot.size(), UtxoSnapshot::HEADER_SIZE);
    UTXOSet parsed;
    Node::UtxoSnapshotInfo info;
    ASSERT_TRUE(Node::parseUtxoSnapshot(snapshot, parsed, info));
    EXPECT_EQ(info.utxoCount, 0u);
    EXPECT_EQ(info.utxoRoot, UtxoRoot::calculateUtxoRoot({}));
    EXPECT_EQ(info.height, 0);
}

// The node's export refuses a set it cannot carry and changes nothing; a set
// that drifted from the tip's root is repaired from the store first.
TEST_F(NodeSnapshotTest, ExportRefusesMalformedSetsAndRepairsADriftedOne) {
    storeChain();
    auto node = openNodeQuietly();
    UTXOSet malformed = tipSet();
    malformed.begin()->second.amount = 0;
    node->utxoSet = malformed;
    EXPECT_EQ(errorOf([&] { (void)node->exportUtxoSnapshot(); }), "Malformed UTXO cannot be exported");
    EXPECT_EQ(node->utxoSet, malformed);

    UTXOSet drifted = tipSet();
    drifted.erase(drifted.begin());
    node->utxoSet = drifted;
    std::string snapshot;
    (void)stderrOf([&] { snapshot = node->exportUtxoSnapshot(); });
    EXPECT_EQ(snapshot, snapshotAt(3, tipSet()));
    EXPECT_EQ(node->utxoSet, tipSet());
}

TEST_F(NodeSnapshotTest, EmptyChainHasNoSnapshotAndDropsTheCache) {
    cache("an old value");
    auto node = openNodeQuietly();
    EXPECT_EQ(errorOf([&] { (void)node->exportUtxoSnapshot(); }), "Cannot export a snapshot for an empty chain");
    EXPECT_EQ(stderrOf([&] { node->saveUTXOSet(); }), "");
    node.reset();
    EXPECT_EQ(storedValue(LDB_KEY_LOCAL_UTXO_SNAPSHOT), "<missing>");
}

// A save that cannot write reports it and keeps the value cached before.
TEST_F(NodeSnapshotTest, FailedSavesKeepTheCachedValue) {
    storeChain();
    cache("the old value");
    auto node = openNodeQuietly();  // the old value is refused, the set replayed and cached anew
    const std::string replayed = snapshotAt(3, tipSet());

    control->failKey(StoreCall::Put, LDB_KEY_LOCAL_UTXO_SNAPSHOT);
    EXPECT_EQ(stderrOf([&] { node->saveUTXOSet(); }),
              "[UTXO CACHE] Could not save authenticated local snapshot: IO error: injected fault\n");
    node->utxoSet.erase(node->utxoSet.begin());  // the save at shut-down fails as well
    (void)stderrOf([&] { node.reset(); });
    control->clearFaults();
    EXPECT_EQ(storedValue(LDB_KEY_LOCAL_UTXO_SNAPSHOT), replayed);
}

// Each cached value the start-up restore must not install, with the line it
// writes; whatever the cache held, the replay of the stored chain leaves the
// tip's own set installed.
TEST_F(NodeSnapshotTest, StartUpRefusesCachedValuesThatDoNotFitTheChain) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no cached value", [] {}, kSavedLine},
        {"unreadable cache",
         [this] {
             cache(snapshotAt(3, tipSet()));
             control->failKey(StoreCall::Get, LDB_KEY_LOCAL_UTXO_SNAPSHOT);
         },
         "[UTXO CACHE] Read failed: IO error: injected fault\n"},
        {"anchored one block below the tip",
         [this] { cache(snapshotAt(2, setAfter({chain.blocks().begin(), chain.blocks().end() - 1}))); },
         kStaleLine},
        {"a byte damaged",
         [this] {
             std::string bytes = snapshotAt(3, tipSet());
             bytes[bytes.size() - 1] ^= 0x01;
             cache(bytes);
         },
         kStaleLine},
        {"another set under the tip's hash",
         [this] {
             UTXOSet other = tipSet();
             other.begin()->second.amount += 1;
             cache(snapshotAt(3, other));
         },
         kStaleLine},
        {"another block's hash at the tip's height",
         [this] {
             const UTXOSet set = tipSet();
             cache(UtxoSnapshot::encode(3, chain.blocks()[2].hash, UtxoRoot::calculateUtxoRoot(set), set));
         },
         kStaleLine},
        {"supply one orvling off",
         [this] {
             cache(snapshotAt(3, tipSet()));
             editStore([&](ChainStore& store) {
                 ASSERT_TRUE(store.put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(minedSupply() + 1)).ok);
             });
         },
         kSupplyLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dbPath());
        chain = ChainBuilder();
        storeChain();
        control = std::make_shared<orvane::testkit::FaultControl>();
        c.prepare();

        std::unique_ptr<Node> node;
        const std::string log = stderrOf([&] { node = openNode(); });
        const size_t at = log.find("[UTXO CACHE]");
        EXPECT_EQ(at == std::string::npos ? "" : log.substr(at, log.find('\n', at) + 1 - at), c.line);
        EXPECT_EQ(node->utxoSet, tipSet());
        control->clearFaults();
        node->utxoSet.clear();
        (void)stderrOf([&] { node.reset(); });
    }
}

// The supply check adds the rewards one halving epoch at a time: the block
// after the first halving earns half. The tip is planted under an open node,
// since a start-up over a store holding only that tip refuses it for lack of
// block 0 before anything else is looked at.
TEST_F(NodeSnapshotTest, SupplyCheckHalvesTheRewardAfterTheFirstEpoch) {
    const int32_t height = Block::HALVING_INTERVAL_BLOCKS + 1;
    Block tip = chain.makeNextBlock();
    tip.index = height;
    const UTXOSet set;  // the state the cache claims is all the restore checks
    tip.stateRoot = UtxoRoot::calculateUtxoRoot(set);
    const std::string snapshot = UtxoSnapshot::encode(height, tip.hash, tip.stateRoot, set);
    const int64_t rewards = Block::INITIAL_BLOCK_REWARD * Block::HALVING_INTERVAL_BLOCKS + Block::INITIAL_BLOCK_REWARD / 2;

    const struct {
        int64_t totalMined;
        bool loaded;
    } cases[] = {{rewards, true}, {rewards + Block::INITIAL_BLOCK_REWARD / 2, false}, {rewards - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.totalMined);
        std::filesystem::remove_all(dbPath());
        std::unique_ptr<Node> node = openNodeQuietly();
        writeActiveBlock(*node->db, tip);
        ASSERT_TRUE(node->db->put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(c.totalMined)).ok);
        ASSERT_TRUE(node->db->put(LDB_KEY_LOCAL_UTXO_SNAPSHOT, snapshot).ok);
        node->latestBlock = tip;
        bool loaded = !c.loaded;
        const std::string log = stderrOf([&] {
            node->loadTotalMinedSupply();
            loaded = node->loadUTXOSet();
        });
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(log.find("[UTXO CACHE] Loaded authenticated state for block #525601 (0 entries).") !=
                      std::string::npos,
                  c.loaded)
            << log;
        EXPECT_EQ(log.find(kSupplyLine) != std::string::npos, !c.loaded);
        (void)stderrOf([&] { node.reset(); });
    }
}

TEST_F(NodeSnapshotTest, PostBlockRootIsTheRootAfterTheNextBlockOnly) {
    storeChain();
    auto node = openNodeQuietly();
    node->utxoSet = tipSet();
    const Block next = chain.makeNextBlock();
    EXPECT_EQ(node->calculatePostBlockUtxoRoot(next), next.stateRoot);
    EXPECT_EQ(node->utxoSet, tipSet()) << "the active set is not changed";

    Block stale = next;
    stale.index = 3;
    EXPECT_EQ(errorOf([&] { (void)node->calculatePostBlockUtxoRoot(stale); }),
              "Cannot build state root from a stale mining template");
    Block forked = next;
    forked.previousHash = chain.blocks()[2].hash;
    EXPECT_EQ(errorOf([&] { (void)node->calculatePostBlockUtxoRoot(forked); }),
              "Cannot build state root from a stale mining template");
}

}  // namespace
