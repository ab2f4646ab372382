// Bringing the chain state up: opening the store, the ChainGuard model, and
// restoring the tip from its record or, when the record cannot be used, from
// the blocks stored from block 0; and the shut-down that saves and closes.
#include <gtest/gtest.h>

#include "chain/store/StoreKeys.h"
#include "common/HomePath.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::errorOf;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::writeActiveBlock;
using orvane::testkit::writeActiveChain;
using orvane::testkit::StoreCall;

using StartupTest = NodeFixture;

// The line after `marker` in `log`, without its line feed; "" when absent.
std::string lineStartingWith(const std::string& log, const std::string& marker) {
    // The result begins with the marker itself, wherever in a line it stands. If no line feed
    // follows, the count passed to substr is huge and is cut to the end of the log.
    const size_t at = log.find(marker);
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
}

// An index of -1 stands for a chain without blocks, which is why the size is 0 and not an error.
// The rest of the test reads the log of the same start, so the node is declared outside the
// capturing lambda and outlives it.
TEST_F(StartupTest, EmptyDirectoryOpensWithAnEmptyChain) {
    std::unique_ptr<Node> node;
    const std::string log = stderrOf([&] { node = openNode(); });
    EXPECT_EQ(node->latestBlock.index, -1);
    EXPECT_EQ(node->getChainSize(), 0);
    EXPECT_EQ(node->chainGuard, nullptr);
    EXPECT_FALSE(node->chainGuardThread.joinable());
    EXPECT_EQ(node->dbPath, dbPath());
    EXPECT_TRUE(std::filesystem::is_directory(dbPath()));

    // The helper gives an empty string when the marker is absent, so this only asks that the line
    // with this path was written.
    EXPECT_NE(lineStartingWith(log, "LevelDB path initialized: " + dbPath()), "");
    EXPECT_NE(log.find("\x1b[1;36m"), std::string::npos) << "the DEBUG lines are cyan";
    // A missing first line also fails here, because npos is the largest size_t and cannot be less
    // than the other position.
    EXPECT_LT(log.find("LevelDB path initialized"), log.find("LevelDB opened successfully"));
    EXPECT_NE(log.find("[HARDCORE CONSENSUS] INITIAL_BLOCK_REWARD = 10000000000 orvlings (HARDCORE)\n"),
              std::string::npos);
    EXPECT_NE(log.find("[DETERMINISM TEST] Test parameters (bits=0x1e00ffff):\n  RAM MB: 2048\n  Steps: 1024\n"),
              std::string::npos);
    EXPECT_EQ(log.find("[DETERMINISM ERROR]"), std::string::npos);
    // Both lines are searched as one string, so nothing may be written between them.
    EXPECT_NE(log.find("[INFO Node] Latest block index not found. Recovering the hash-linked chain from Block 0...\n"
                       "[INFO Node] No blocks found in database. Initializing an empty chain.\n"),
              std::string::npos);
}

// Opens two nodes on one directory, one after the other, to compare a mode that creates the model
// with a number that has no name here.
TEST_F(StartupTest, ChainGuardModeCreatesTheModel) {
    auto node = openNodeQuietly(Node::CHAINGUARD_ENABLED);
    ASSERT_NE(node->chainGuard, nullptr);
    EXPECT_TRUE(node->chainGuard->status().ready);
    // The first node must go before the next one opens, because LevelDB lets only one holder have
    // a directory at a time.
    node.reset();
    EXPECT_EQ(openNodeQuietly(static_cast<Node::RuntimeMode>(7))->chainGuard, nullptr)
        << "every mode but 0 runs without ChainGuard";
}

// Covers the two constructors that take no path: one without arguments and one with only a mode.
// Both must settle on the same directory under the home path, and they differ in whether
// ChainGuard runs.
TEST_F(StartupTest, DaemonConstructorsUseTheDataDirectory) {
    const std::string expectedPath = getHomePath("orvane");
    {
        // This node is destroyed before the second one is made, since both open the same directory
        // and the lock would refuse the second.
        std::unique_ptr<Node> node;
        (void)stderrOf([&] { node = std::make_unique<Node>(); });
        EXPECT_EQ(node->dbPath, expectedPath);
        EXPECT_NE(node->chainGuard, nullptr) << "the daemon's constructor runs with ChainGuard";
        (void)stderrOf([&] { node.reset(); });
    }
    std::unique_ptr<Node> node;
    (void)stderrOf([&] { node = std::make_unique<Node>(Node::CHAINGUARD_DISABLED); });
    EXPECT_EQ(node->dbPath, expectedPath);
    EXPECT_EQ(node->chainGuard, nullptr);
    (void)stderrOf([&] { node.reset(); });
}

// Passes its own opener to the constructor, so the failure needs no real lock. The opener's error
// text must reach both the exception and the log, each with the path in front.
TEST_F(StartupTest, StoreThatCannotBeOpenedEndsTheStart) {
    // A null store is the sign of failure, and the reason travels through the error argument.
    const Node::StoreOpener refuse = [](const std::string&, std::string& error) -> std::unique_ptr<ChainStore> {
        error = "IO error: lock held by another process";
        return nullptr;
    };
    std::string thrown;
    // The exception is turned into text inside the capture, so one failed start yields both the
    // message and the log that was written before it.
    const std::string log =
        stderrOf([&] { thrown = errorOf([&] { Node node(dbPath(), Node::CHAINGUARD_DISABLED, refuse); }); });
    EXPECT_EQ(thrown, "Failed to open LevelDB at " + dbPath() + ": IO error: lock held by another process");
    EXPECT_NE(log.find("\x1b[1;31m"), std::string::npos);
    // The colour is reset straight after the word, so the escape bytes stand before the colon and
    // must be part of the search.
    EXPECT_NE(log.find("FATAL\x1b[0m: Unable to open LevelDB at " + dbPath() + ": IO error: lock held by another "
                       "process\n"),
              std::string::npos);
}

// The ordinary case: the record names the last stored block and no recovery is needed. Adding 4
// blocks to the builder gives heights 0 to 4, so the tip is 4 and the store holds five blocks.
TEST_F(StartupTest, TipRecordLeadsToItsBlock) {
    ChainBuilder chain;
    chain.addBlocks(4);
    editStore([&](ChainStore& store) { writeActiveChain(store, chain.blocks()); });
    std::unique_ptr<Node> node;
    const std::string log = stderrOf([&] { node = openNode(); });
    EXPECT_EQ(node->getLastBlock(), chain.blocks().back());
    EXPECT_NE(log.find("[INFO Node] Successfully loaded chain state from index. Latest block: 4\n"),
              std::string::npos);
    // A sound record must not set off the repair path, which would show under this tag.
    EXPECT_EQ(log.find("[CHAIN RECOVERY]"), std::string::npos);
}

// A tip record of -1 over stored blocks, or one that cannot be used, falls
// back to the chain linked from block 0.
struct TipRecordCase {
    const char* name;
    // Text put under the tip key before the start; "<missing>" is no value but tells the loop to
    // remove the key.
    std::string record;
    int storedBlocks;      // blocks 0..storedBlocks-1 are stored
    // -1 means an empty chain, for which the block itself is not compared.
    int expectedTip;
    std::string expectedLine;    // must appear
    // Kept apart from expectedTip because the two can differ: over block 0 alone the node stands
    // at 0 while the record still reads "-1".
    std::string recordAfter;     // "latest_block_index" afterwards
};

// The stored blocks decide the tip and the record is only a hint. For the stale record, "1" leads
// to block 1, blocks 2 and 3 are found to follow it, and the record is rewritten as "3". A record
// that does not parse, or names a height with no block, leads to a scan from block 0 instead.
TEST_F(StartupTest, TipRecordsThatCannotBeTrustedFallBackToTheLinkedChain) {
    const std::string scan = "[ERROR Node] Index key was found, but failed to load block: ";
    // The malformed rows cover three ways to fail: "12abc" starts with a number that must not be
    // taken as 12, "-2" lies below the one negative value allowed, and "99999999999" is above the
    // int limit of 2147483647.
    const std::vector<TipRecordCase> cases = {
        {"-1 without blocks", "-1", 0, -1,
         "[INFO Node] Index found as -1 and Block 0 is absent. Initializing an empty chain.\n", "-1"},
        {"-1 over six blocks", "-1", 6, 5,
         "[CHAIN RECOVERY] Latest index is -1 but stored Block 0 exists; rebuilding the contiguous tip.\n", "5"},
        {"-1 over block 0 alone", "-1", 1, 0,
         "[CHAIN RECOVERY] Latest index is -1 but stored Block 0 exists; rebuilding the contiguous tip.\n", "-1"},
        {"letters after digits", "12abc", 3, 2,
         scan + "latest block index metadata is malformed. Attempting resilient scan.\n", "2"},
        {"below -1", "-2", 3, 2, scan + "latest block index metadata is malformed. Attempting resilient scan.\n",
         "2"},
        {"beyond int", "99999999999", 3, 2,
         scan + "latest block index metadata is malformed. Attempting resilient scan.\n", "2"},
        {"height without block", "9", 3, 2, scan + "Block not found: 9. Attempting resilient scan.\n", "2"},
        {"record missing", "<missing>", 3, 2,
         "[INFO Node] Latest block index not found. Recovering the hash-linked chain from Block 0...\n", "2"},
        {"stale record", "1", 4, 3,
         "[CHAIN RECOVERY] Restored contiguous local tip from #1 to #3 without deleting blockchain data.\n", "3"},
    };
    for (const TipRecordCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Blocks left from the row before would be found by the scan and change the tip, so each
        // row starts from an empty directory.
        std::filesystem::remove_all(dbPath());
        ChainBuilder chain;
        // The builder already holds block 0, so six stored blocks need five more. The max keeps
        // the row without blocks from asking for -1.
        chain.addBlocks(std::max(0, row.storedBlocks - 1));
        editStore([&](ChainStore& store) {
            if (row.storedBlocks > 0) writeActiveChain(store, chain.blocks());
            if (row.storedBlocks == 0) {
                ASSERT_TRUE(store.put("unrelated", "x").ok);
            }
            // Must come after the chain is written, because writing the chain sets a tip record of
            // its own that the row then replaces or removes.
            if (row.record == "<missing>") {
                ASSERT_TRUE(store.remove(LDB_KEY_LATEST_BLOCK_INDEX).ok);
            } else {
                ASSERT_TRUE(store.put(LDB_KEY_LATEST_BLOCK_INDEX, row.record).ok);
            }
        });
        std::unique_ptr<Node> node;
        const std::string log = stderrOf([&] { node = openNode(); });
        EXPECT_EQ(node->latestBlock.index, row.expectedTip);
        // An empty chain has no block to compare, and -1 would index before the start of the
        // vector.
        if (row.expectedTip >= 0) {
            EXPECT_EQ(node->latestBlock, chain.blocks()[row.expectedTip]);
        }
        EXPECT_NE(log.find(row.expectedLine), std::string::npos) << log;
        // Closes the store first, because storedValue opens the database again and would meet the
        // lock.
        node.reset();
        EXPECT_EQ(storedValue(LDB_KEY_LATEST_BLOCK_INDEX), row.recordAfter);
    }
}

// Starts from a record that lags two blocks behind. The walk goes from 7 to 8 and 9, and since the
// audit markers vouch only for block 7, the new tip must be audited before it is marked.
TEST_F(StartupTest, SuccessorsExtendTheTipAndTheAuditMarkersAreDropped) {
    ChainBuilder chain;
    chain.addBlocks(9);
    editStore([&](ChainStore& store) {
        writeActiveChain(store, chain.blocks());
        // The record and the markers name block 7; blocks 8 and 9 were stored after.
        writeActiveBlock(store, chain.blocks()[7]);
        // A plain put changes just this key, so the record and the markers stay at block 7.
        ASSERT_TRUE(store.put(StoreKeys::block(8), chain.blocks()[8].toRawData()).ok);
        ASSERT_TRUE(store.put(StoreKeys::block(9), chain.blocks()[9].toRawData()).ok);
    });
    std::unique_ptr<Node> node;
    const std::string log = stderrOf([&] { node = openNode(); });
    EXPECT_EQ(node->latestBlock, chain.blocks()[9]);
    node.reset();
    EXPECT_EQ(storedValue(LDB_KEY_LATEST_BLOCK_INDEX), "9");
    // The markers of block 7 were dropped, so both audits ran for block 9 and marked it.
    EXPECT_NE(log.find("[STARTUP] Auditing deterministic UTXO roots...\n"), std::string::npos);
    EXPECT_NE(log.find("[STARTUP] Performing one-time full PoWOrV chain audit...\n"), std::string::npos);
    // Reading block 9's hash here shows that the audit finished, as the log line above only shows
    // that it began.
    EXPECT_EQ(storedValue(LDB_KEY_VALIDATED_POWORV_TIP), chain.blocks()[9].hash);
    EXPECT_EQ(storedValue(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP), chain.blocks()[9].hash);
}

// Having a block stored at the next height is not enough to join the chain: it must decode, carry
// that height and name the tip as its parent. Otherwise the start succeeds with the tip at 3 and
// leaves the stored bytes alone.
TEST_F(StartupTest, SuccessorsThatDoNotExtendTheTipStayOutsideTheChain) {
    ChainBuilder chain;
    chain.addBlocks(3);
    struct Case {
        const char* name;
        std::string bytesAt4;
        std::string expectedLine;
    };
    // The builder makes block 4 without adding it, so the chain written below still ends at 3.
    // Each copy then has one field changed: here the index, below the parent hash.
    Block misnumbered = chain.makeNextBlock();
    misnumbered.index = 5;
    Block unlinked = chain.makeNextBlock();
    unlinked.previousHash = std::string(64, 'c');
    // The last expected line stops after the colon, because the decoder's own reason follows it.
    const std::vector<Case> cases = {
        {"wrong parent", unlinked.toRawData(),
         "[CHAIN RECOVERY] Stored block #4 does not extend accepted local block #3; leaving it outside the active "
         "chain.\n"},
        {"wrong index", misnumbered.toRawData(),
         "[CHAIN RECOVERY] Stored block #4 does not extend accepted local block #3; leaving it outside the active "
         "chain.\n"},
        {"undecodable", "ORVB garbage", "[CHAIN RECOVERY] Ignoring malformed stored successor #4: "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dbPath());
        editStore([&](ChainStore& store) {
            writeActiveChain(store, chain.blocks());
            ASSERT_TRUE(store.put(StoreKeys::block(4), row.bytesAt4).ok);
        });
        std::unique_ptr<Node> node;
        const std::string log = stderrOf([&] { node = openNode(); });
        EXPECT_EQ(node->latestBlock.index, 3);
        EXPECT_NE(log.find(row.expectedLine), std::string::npos) << log;
        node.reset();
        // The comparison is on bytes, so a block that was rewritten would fail as well as one that
        // was deleted.
        EXPECT_EQ(storedValue(StoreKeys::block(4)), row.bytesAt4) << "kept in the store";
        EXPECT_EQ(storedValue(LDB_KEY_LATEST_BLOCK_INDEX), "3");
    }
}

// Conditions that end the start, each with its exception text.
TEST_F(StartupTest, UnreadableOrMalformedStoredChainEndsTheStart) {
    ChainBuilder chain;
    chain.addBlocks(2);
    // This block decodes, so it gets past the first check and must be caught by comparing its
    // index with the height it is stored under.
    Block renumbered = chain.blocks()[0];
    renumbered.index = 1;
    struct Case {
        const char* name;
        // Runs on the stored chain before the start and steers it to the step under test, for
        // example by removing the tip record so that block 0 is looked up.
        std::function<void(ChainStore&)> prepare;
        // Arms the store fault, or does nothing when the stored bytes are themselves the cause.
        std::function<void()> inject;
        std::string expected;  // the exception text starts with this
    };
    // The last two rows set the record to "0" over blocks 0 to 2. The start then has to read block
    // 1 as a successor, and later write the repaired tip, and each row fails one of those steps.
    // An error while reading is not treated as a missing key: that would make an unreadable chain
    // look empty.
    const std::vector<Case> cases = {
        {"unreadable tip record", [](ChainStore&) {},
         [&] { control->failKey(StoreCall::Get, LDB_KEY_LATEST_BLOCK_INDEX, "IO error: tip"); },
         "Cannot inspect latest block index: IO error: tip"},
        {"unreadable block 0", [](ChainStore& s) { ASSERT_TRUE(s.remove(LDB_KEY_LATEST_BLOCK_INDEX).ok); },
         [&] { control->failKey(StoreCall::Get, StoreKeys::block(0), "IO error: b0"); },
         "Cannot inspect stored Block 0: IO error: b0"},
        {"block 0 that does not decode",
         [](ChainStore& s) {
             ASSERT_TRUE(s.remove(LDB_KEY_LATEST_BLOCK_INDEX).ok);
             ASSERT_TRUE(s.put(StoreKeys::block(0), "not a block").ok);
         },
         [] {}, "Stored Block 0 is malformed; automatic replacement is forbidden: "},
        {"block 0 with another index",
         [&](ChainStore& s) {
             ASSERT_TRUE(s.put(LDB_KEY_LATEST_BLOCK_INDEX, "-1").ok);
             ASSERT_TRUE(s.put(StoreKeys::block(0), renumbered.toRawData()).ok);
         },
         [] {},
         "Stored Block 0 is malformed; automatic replacement is forbidden: stored Block 0 has a different index"},
        {"unreadable successor", [](ChainStore& s) { ASSERT_TRUE(s.put(LDB_KEY_LATEST_BLOCK_INDEX, "0").ok); },
         [&] { control->failKey(StoreCall::Get, StoreKeys::block(1), "IO error: b1"); },
         "Cannot inspect local chain successor: IO error: b1"},
        {"tip repair not written", [](ChainStore& s) { ASSERT_TRUE(s.put(LDB_KEY_LATEST_BLOCK_INDEX, "0").ok); },
         [&] { control->failNth(StoreCall::Write, 1, "IO error: full"); },
         "Cannot repair stale chain-tip metadata: IO error: full"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dbPath());
        control->clearFaults();
        editStore([&](ChainStore& store) {
            writeActiveChain(store, chain.blocks());
            row.prepare(store);
        });
        // Comes after the chain is stored, so the fault strikes the start and not the preparation.
        row.inject();
        std::string thrown;
        (void)stderrOf([&] { thrown = errorOf([&] { (void)openNode(); }); });
        // Only the beginning is compared, because the text for a block that does not decode ends
        // with the decoder's reason.
        EXPECT_TRUE(thrown.starts_with(row.expected)) << thrown;
        // The failed start let go of the database (reopening it below would
        // fail on LevelDB's lock otherwise), and nothing was replaced.
        control->clearFaults();
        // Asks only that something is still stored, since two rows replaced block 0 with other
        // bytes on purpose.
        const std::string zero = storedValue(StoreKeys::block(0));
        EXPECT_NE(zero, "<missing>");
    }
}

// Compares the whole log, so an added line or a changed order fails too. The order matters: the
// supply and the pending transactions go into the store and must be written before it closes.
TEST_F(StartupTest, ShutDownSavesTheSupplyAndClosesTheStore) {
    auto node = openNodeQuietly();
    // Set by hand, as no block was mined: 3 times 10000000000 is 30000000000 orvlings, logged as
    // 30 ORV, which makes 1000000000 orvlings to one ORV.
    node->totalMined = 3 * Block::INITIAL_BLOCK_REWARD;
    const std::string log = stderrOf([&] { node.reset(); });
    EXPECT_EQ(log,
              "[DEBUG Node] Node destructor called. Starting cleanup.\n"
              "[DEBUG Node] Total mined supply saved: 30 ORV\n"
              "[DEBUG Node] Saved 0 pending transactions to persistent mempool (binary format).\n"
              "[DEBUG Node] LevelDB closed.\n"
              "[DEBUG Node] Ban list saved: 0 entries\n"
              "[DEBUG Node] Node destructor finished.\n");
    EXPECT_EQ(storedValue(LDB_KEY_TOTAL_MINED_SUPPLY), "30000000000");
}

// A failed write is logged and passed over, because stopping there would lose the pending
// transactions and leave the store open.
TEST_F(StartupTest, ShutDownGoesOnWhenTheSupplyCannotBeWritten) {
    auto node = openNodeQuietly();
    // Armed once the node is up, so that the write at shut-down is the one that meets it.
    control->failKey(StoreCall::Put, LDB_KEY_TOTAL_MINED_SUPPLY, "IO error: read-only");
    const std::string log = stderrOf([&] { node.reset(); });
    // The error stands where the saved line would be, and the next two steps must follow it
    // directly.
    EXPECT_NE(log.find("[ERROR Node] Failed to save total mined supply to DB: IO error: read-only\n"
                       "[DEBUG Node] Saved 0 pending transactions to persistent mempool (binary format).\n"
                       "[DEBUG Node] LevelDB closed.\n"),
              std::string::npos);
}

}  // namespace
