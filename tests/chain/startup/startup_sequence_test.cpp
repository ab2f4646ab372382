// The whole start-up over crafted databases: each is refused with its exact
// text or repaired without losing a block, and the two replay audits run once
// per tip, again only when their markers stop naming the tip.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain/store/StoreKeys.h"
#include "chain/utxo/UtxoRoot.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::errorOf;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::writeActiveChain;
using orvane::testkit::ChainBuilder;

// Adds one step to the node fixture: a database that already carries its chain identity and
// consensus keys, which the crafted cases then damage. Without that first start the keys would not
// be there to change.
class StartupSequenceTest : public NodeFixture {
protected:
    // A database locked by an earlier start on an empty chain, with `blocks` stored after.
    void prepareLocked(const std::vector<Block>& blocks) {
        // The start on an empty directory writes the identity keys, and its node is destroyed
        // within the statement, which frees the lock for the edit below.
        std::filesystem::remove_all(dbPath());
        (void)openNodeQuietly();
        editStore([&](ChainStore& store) { writeActiveChain(store, blocks); });
    }
};

// A chain of `height` blocks whose block `at` is changed by `edit` and mined
// again; the blocks after it build on it with correct state roots.
std::vector<Block> chainWithEditedBlock(int height, int at, const std::function<void(Block&, const ChainBuilder&)>& edit) {
    // With height 8 and at 5, this adds blocks 1 to 4, makes, edits and appends block 5, then adds
    // 6 to 8, so nine blocks come back counting block 0. The value of at must be 1 or more, as
    // block 0 is already there.
    ChainBuilder chain;
    chain.addBlocks(at - 1);
    Block block = chain.makeNextBlock();
    // The block is not yet in the chain, so the edit sees the chain and its outputs as they stood
    // just before it.
    edit(block, chain);
    // The edit changes what the proof of work covers, so mining must follow it, and must come
    // before the append so that later blocks link to the final hash.
    orvane::testkit::mineBlock(block);
    chain.append(block);
    chain.addBlocks(height - at);
    return chain.blocks();
}

struct CraftedCase {
    const char* name;
    // Called once for its row, so that the lambda can hand out either the shared clean chain or a
    // spoiled one.
    std::function<std::vector<Block>()> blocks;
    std::function<void(ChainStore&)> edit;  // after the chain is stored
    std::string thrown;                     // "" when the start repairs and passes
    std::string line;                       // a line the start writes
    // Also the index of the expected tip in the row's blocks; refused rows hold 0 here, which is
    // not read.
    int32_t tipAfter;                       // when it passes
    int32_t firstSetAside;                  // first block kept under quarantine keys, -1 for none
};

// Each row takes a sound, locked database and spoils one thing. Wrong identity, wrong constants or
// a foreign block 0 end the start, since the data belongs to other rules. A bad block higher up is
// repaired by moving the tip below it and setting the rest aside.
TEST_F(StartupSequenceTest, CraftedDatabasesAreRefusedOrRepaired) {
    ChainBuilder clean;
    clean.addBlocks(6);
    const auto cleanBlocks = [&] { return clean.blocks(); };
    // Captures by value because the returned lambda runs long after the arguments are gone.
    const auto put = [](std::string key, std::string value) {
        return [=](ChainStore& store) { ASSERT_TRUE(store.put(key, value).ok); };
    };
    const auto remove = [](std::string key) {
        return [=](ChainStore& store) { ASSERT_TRUE(store.remove(key).ok); };
    };
    // Only the data differs while the hash field is left as it was, so the stored bytes must be
    // compared to notice it.
    Block foreignGenesis = clean.blocks()[0];
    foreignGenesis.data = "another chain's first block";
    // Block 5 is mined over a false state root, so its proof of work holds and only a replay of
    // the outputs can expose it.
    const std::vector<Block> badRoot = chainWithEditedBlock(
        8, 5, [](Block& block, const ChainBuilder&) { block.stateRoot = std::string(64, 'a'); });
    // Block 4 takes over the coinbase of block 2. The merkle root and state root are then worked
    // out anew for it, so the repeated id is the one thing left to find.
    const std::vector<Block> repeatedId = chainWithEditedBlock(8, 4, [](Block& block, const ChainBuilder& chain) {
        block.transactions[0] = chain.blocks()[2].transactions[0];
        block.finalizeMerkleRoot();
        // A copy of the outputs as they stand after block 3, so applying the coinbase here leaves
        // the builder's own set unchanged.
        UTXOSet after = chain.utxoSet();
        orvane::testkit::applyCoinbase(block, after);
        block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    });
    const std::string mismatch = "CONSENSUS MISMATCH: Cannot use DB created with different Block parameters";

    // Missing keys are not all treated alike: a missing chain id or base constant is refused,
    // while a missing protection group is added to the existing database and the tip stays at 6.
    std::vector<CraftedCase> cases = {
        {"other constants", cleanBlocks, put("cons_halving_interval_blocks", "210000"), mismatch,
         "DB Value:          210000", 0, -1},
        {"another chain", cleanBlocks, put("chain_id", "BITCOIN-SHA2-MAINNET"),
         "CHAIN ID MISMATCH: Wrong blockchain database", "FATAL: WRONG BLOCKCHAIN - CHAIN ID MISMATCH", 0, -1},
        {"another proof of work", cleanBlocks, put("pow_algorithm", "SHA256D"),
         "POW ALGORITHM MISMATCH: This is a SHA2 blockchain, not PoWOrV", "Database PoW:     SHA256D", 0, -1},
        {"another genesis hash", cleanBlocks, put("orvane_hash", std::string(64, 'f')),
         "ORVANE HASH MISMATCH: Wrong blockchain", "This database has a DIFFERENT ORVANE block!", 0, -1},
        {"modified consensus rules", cleanBlocks, put("consensus_hash", std::string(64, 'e')),
         "CONSENSUS HASH MISMATCH: Block parameters were modified",
         "Database consensus hash:  eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 0, -1},
        {"a foreign block 0", cleanBlocks, put(StoreKeys::block(0), foreignGenesis.toRawData()),
         "ORVANE BLOCK MISMATCH: canonical alpha bytes differ",
         "\n[X] FATAL: Orvane block mismatch!\n[STARTUP] [FATAL] Could not verify orvane: ORVANE BLOCK MISMATCH: "
         "canonical alpha bytes differ\n",
         0, -1},
        {"identity missing under blocks", cleanBlocks, remove("chain_id"),
         "CHAIN ID MISSING: refusing to relabel an existing blockchain", "", 0, -1},
        {"a missing base key", cleanBlocks, remove("cons_target_block_time_sec"), mismatch,
         "Parameter:         cons_target_block_time_sec", 0, -1},
        {"a missing protection group", cleanBlocks, remove("cons_protection_activation"), "",
         "[CONSENSUS LOCK] Protection parameters added to existing DB\n", 6, -1},
        // Without a usable snapshot or marker, the replay finds block 5's root.
        {"a bad root at height 5", [&] { return badRoot; }, remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP),
         "",
         "[CHAIN RECOVERY] First invalid UTXO state root is at block #5. Rewinding to block #4 and preserving the "
         "invalid suffix in quarantine.\n",
         4, 5},
        {"a repeated transaction id at height 4", [&] { return repeatedId; }, [](ChainStore&) {},
         "",
         "[CHAIN RECOVERY] Duplicate transaction id first appears in block #4. Rewinding automatically to #3.\n", 3,
         4},
    };
    for (const CraftedCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<Block> blocks = row.blocks();
        prepareLocked(blocks);
        // Must follow prepareLocked, which starts a node and stores the chain, and would otherwise
        // wipe the damage.
        editStore(row.edit);
        std::unique_ptr<Node> node;
        std::string thrown;
        const std::string log = stderrOf([&] { thrown = errorOf([&] { node = openNode(); }); });
        EXPECT_EQ(thrown, row.thrown);
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        // A refused start throws before the pointer is assigned, so it is still null, and the
        // ready line must not have been written.
        if (!row.thrown.empty()) {
            EXPECT_EQ(node, nullptr);
            EXPECT_EQ(log.find("[STARTUP] [OK] Node ready"), std::string::npos);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->latestBlock, blocks[row.tipAfter]);
        node.reset();
        // A repair never deletes a block: what left the active chain is kept.
        for (int32_t h = row.firstSetAside; h >= 0 && h < static_cast<int32_t>(blocks.size()); ++h) {
            // Looks up each block by height and hash and compares its full bytes. For the bad root
            // the heights are 5 to 8; with -1 the loop does not run at all.
            EXPECT_EQ(storedValue(StoreKeys::quarantinedBlock(h, blocks[h].hash)), blocks[h].toRawData()) << h;
        }
    }
}

// Starts the same database four times. The markers hold the hash of the tip that was last audited,
// so removing or changing one is enough to call for its audit again.
TEST_F(StartupSequenceTest, AuditsRunOncePerTipAndAgainWhenTheirMarkerChanges) {
    ChainBuilder chain;
    chain.addBlocks(5);
    const std::string tipHash = chain.tip().hash;
    prepareLocked(chain.blocks());
    // Storing the chain also marked its tip as audited, so both markers are removed to make the
    // first start do the work.
    editStore([](ChainStore& store) {
        ASSERT_TRUE(store.remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP).ok);
        ASSERT_TRUE(store.remove(LDB_KEY_VALIDATED_POWORV_TIP).ok);
    });
    const std::string rootAudit = "[STARTUP] Auditing deterministic UTXO roots...\n";
    const std::string powAudit = "[STARTUP] Performing one-time full PoWOrV chain audit...\n";

    std::string log = stderrOf([&] { (void)openNode(); });
    EXPECT_NE(log.find(rootAudit), std::string::npos);
    EXPECT_NE(log.find("[STARTUP] [OK] Every stored UTXO root matches a full deterministic replay.\n"),
              std::string::npos);
    EXPECT_NE(log.find(powAudit), std::string::npos);
    EXPECT_EQ(storedValue(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP), tipHash);
    EXPECT_EQ(storedValue(LDB_KEY_VALIDATED_POWORV_TIP), tipHash);

    // Nothing changed since the last start and both markers name the tip, so neither audit may
    // run.
    log = stderrOf([&] { (void)openNode(); });
    EXPECT_EQ(log.find(rootAudit), std::string::npos);
    EXPECT_EQ(log.find(powAudit), std::string::npos);
    EXPECT_NE(log.find("[STARTUP] [OK] Node ready - validation on new blocks only\n"), std::string::npos);

    struct Case {
        const std::string& marker;
        const std::string& expectedAudit;
        const std::string& skippedAudit;
    };
    // One marker is spoiled at a time, which shows that the two audits are decided separately.
    for (const Case& row : {Case{LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, rootAudit, powAudit},
                            Case{LDB_KEY_VALIDATED_POWORV_TIP, powAudit, rootAudit}}) {
        SCOPED_TRACE(row.marker);
        // Block 4 is a real block of this chain but not its tip at height 5, so the marker must
        // match the tip and not just any known block.
        editStore([&](ChainStore& store) { ASSERT_TRUE(store.put(row.marker, chain.blocks()[4].hash).ok); });
        log = stderrOf([&] { (void)openNode(); });
        EXPECT_NE(log.find(row.expectedAudit), std::string::npos);
        EXPECT_EQ(log.find(row.skippedAudit), std::string::npos);
        // The audit puts the tip's hash back, which also leaves both markers right for the next
        // round.
        EXPECT_EQ(storedValue(row.marker), tipHash);
    }
}

// With no blocks there is nothing to audit, yet the start still locks the consensus parameters and
// reports ready.
TEST_F(StartupSequenceTest, EmptyDirectoryStartsReadyWithoutTheChainChecks) {
    std::unique_ptr<Node> node;
    const std::string log = stderrOf([&] { node = openNode(); });
    EXPECT_EQ(node->getChainSize(), 0);
    // Searched as one string, so no audit line or other output may come between the version and
    // the end of the constructor.
    const std::string tail =
        "[INFO Node] Consensus version: " + Node::getConsensusVersion() +
        "\n\n[STARTUP] ================================================\n"
        "[STARTUP] [OK] Consensus locked: PoWOrV (SHA3+BLAKE3+RAM-walk)\n"
        "\n[STARTUP] Downloaded blocks use low-memory PoWOrV nonce verification (no mining buffer and no OpenCL).\n"
        "[STARTUP] [OK] Node ready - validation on new blocks only\n"
        "[STARTUP] ================================================\n\n"
        "[DEBUG Node] Node constructor finished.\n";
    EXPECT_NE(log.find(tail), std::string::npos) << log;
    // The steps in their order.
    const std::vector<std::string> order = {
        "LevelDB opened successfully", "[HARDCORE CONSENSUS]", "[DETERMINISM TEST]",
        "No blocks found in database", "Total mined supply not found", "Calling loadPendingTransactions",
        "[CONSENSUS LOCK] First initialization", "[CONSENSUS] Starting consensus integrity validation",
        "[INFO Node] Consensus checksum: "};
    // Each search begins at the last hit, so a mark that appears only earlier in the log counts as
    // missing.
    size_t at = 0;
    for (const std::string& mark : order) {
        const size_t found = log.find(mark, at);
        EXPECT_NE(found, std::string::npos) << mark;
        // A missing mark leaves the position where it was; moving to npos would make the marks
        // after it fail too and hide which step was lost.
        if (found != std::string::npos) at = found;
    }
}

}  // namespace
