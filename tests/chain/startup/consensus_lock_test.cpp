// The consensus lock of start-up: the first start writes every consensus
// constant, the chain identity and the consensus hash; later starts compare
// them, add the groups an older database lacks, and refuse a database whose
// stored values differ. Refusals of whole crafted databases are in
// startup_sequence_test.cpp; this file covers the lock's own paths.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chain/store/StoreKeys.h"
#include "consensus/ChainIdentity.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::errorOf;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::StoreCall;

using ConsensusLockTest = NodeFixture;

// Every key the first start writes, with the text it must hold.
std::vector<std::pair<std::string, std::string>> lockedValues() {
    // Most values are written out as literals, so a changed constant fails here instead of
    // changing both sides of the comparison. Several depend on each other: a year of 31536000
    // seconds at 300 per block gives 105120 blocks, five such years give the halving interval of
    // 525600, and twice that interval times the initial reward of 10000000000 gives the maximum
    // supply of 10512000000000000. Fractions are stored with six decimals, as in 0.100000.
    return {
        {"cons_required_conf", "6"},
        {"cons_coinbase_maturity", "200"},
        {"cons_one_orv", "1000000000"},
        {"cons_target_block_time_sec", "300"},
        {"cons_blocks_per_year", "105120"},
        {"cons_halving_interval_blocks", "525600"},
        {"cons_initial_block_reward", "10000000000"},
        {"cons_subsidy_first_height", "1"},
        {"cons_difficulty_adjustment_interval_blocks", "2016"},
        {"cons_poworv_base_ram_mb", "2048"},
        {"cons_poworv_base_ram_steps", "1024"},
        {"cons_poworv_miner_messaje", "64"},
        {"cons_poworv_ram_coeff", "0.100000"},
        {"cons_poworv_steps_coeff", "0.100000"},
        {"cons_max_hash_len", "64"},
        {"cons_max_merkle_len", "64"},
        {"cons_max_block_data", "16777216"},
        {"cons_max_tx_count", "10000"},
        {"cons_hardcore_bits", "503382015"},
        {"cons_hardcore_timestamp", "1789328322"},
        {"cons_hardcore_nonce", std::to_string(ChainIdentity::GENESIS_NONCE)},
        {"cons_hardcore_version", "1"},
        {"cons_hardcore_hash_poworv", std::string(ChainIdentity::GENESIS_POW_COMMITMENT)},
        {"cons_protection_activation", "0"},
        {"cons_min_height_percent", "0"},
        {"cons_max_time_behind", "0"},
        {"cons_checkpoint_count", "20"},
        {"cons_max_height_diff", "0"},
        {"cons_max_reorg_blocks", "0"},
        {"cons_hardcore_ai_activation", "200"},
        {"cons_immutable_depth", "0"},
        {"cons_max_block_time_gap", "7200"},
        {"cons_major_fork_max_percent", "0"},
        {"cons_major_fork_confirmations", "0"},
        {"cons_min_peer_consensus", "0"},
        {"cons_peer_agreement_threshold", "0"},
        {"cons_max_supply", "10512000000000000"},
        {"cons_expected_consensus_hash", std::string(ChainIdentity::EXPECTED_CONSENSUS_HASH)},
        {"cons_hardcore_message",
         "The Truth - 13/Sep/2026 -- Those who steal in silence raise flags of war so you don't hear them."},
        {"cons_hardcore_previous_hash", std::string(64, '0')},
        {"cons_min_output_dust", "100000"},
        {"cons_min_tx_fee_per_kb", "20000"},
        {"cons_max_mempool_txs", "5000"},
        {"cons_mempool_retention_seconds", "3600"},
        {"cons_max_mempool_age_seconds", "86400"},
        {"cons_max_tx_size", "10485760"},
        {"cons_max_tx_inputs", "1000"},
        {"cons_max_tx_outputs", "1000"},
        {"cons_max_pq_signature_len", "49856"},
        {"cons_max_pq_pubkey_len", "64"},
        {"cons_max_commitment_len", "64"},
        {"cons_max_txid_len", "64"},
        {"cons_max_address_len", "40"},
        {"cons_max_ecdsa_signature_len", "144"},
        {"cons_max_ecdsa_pubkey_len", "194"},
        {"consensus_checksum", Node::getConsensusVersion().substr(11)},
        {"consensus_version", Node::getConsensusVersion()},
        {"chain_id", "ORVANE-POWORV-V1"},
        {"pow_algorithm", "POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK"},
        {"orvane_hash", std::string(ChainIdentity::GENESIS_HASH)},
        {"block_version", "1"},
        {"consensus_hash", Block::calculateConsensusHash()},
    };
}

TEST_F(ConsensusLockTest, FirstStartLocksEveryValueAndTheNextStartOnlyCompares) {
    // The log is captured around the start itself, because the messages tell which path the lock
    // took; the stored values alone could not.
    std::string log = stderrOf([&] { (void)openNode(); });
    EXPECT_NE(log.find("[CONSENSUS LOCK] First initialization - locking hardcore parameters to DB...\n"),
              std::string::npos);
    EXPECT_NE(log.find("[PROTECTED] All consensus parameters are now IMMUTABLE\n"), std::string::npos);
    // The values are read before the second start, so they can only come from the first one.
    for (const auto& [key, value] : lockedValues()) EXPECT_EQ(storedValue(key), value) << key;
    // storedValue gives this text for a key that is absent, so the line checks that the lock
    // leaves this key unwritten.
    EXPECT_EQ(storedValue("cons_pq_activation_height"), "<missing>");

    log = stderrOf([&] { (void)openNode(); });
    EXPECT_NE(log.find("[CONSENSUS LOCK] Verifying hardcore parameters match DB...\n"), std::string::npos);
    // Both lines are searched as one string, so the hash must be confirmed directly before the
    // closing message, with nothing in between.
    EXPECT_NE(log.find("[CONSENSUS HASH] [OK] Verified: All Block parameters match database\n"
                       "[CONSENSUS LOCK] All hardcore parameters match DB - consensus verified\n"),
              std::string::npos);
    // A start that finds a group of constants missing reports that it is adding it. Silence here
    // shows that the first start wrote the groups completely.
    EXPECT_EQ(log.find("Adding"), std::string::npos);
    EXPECT_EQ(log.find("First initialization"), std::string::npos);
}

// What a later start does with a locked database that one edit changed.
struct LockEditCase {
    // A row describes one start: the edits are applied to a freshly locked database, then the
    // exception, the log and the stored values are checked in turn. An empty list of stored values
    // checks nothing more.
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;  // value "<delete>" removes the key
    std::string thrown;                                        // "" when the start passes
    std::string line;                                          // a line the start writes
    std::vector<std::pair<std::string, std::string>> after;    // stored afterwards
};

TEST_F(ConsensusLockTest, LaterStartsCompareAddOrRefuse) {
    // The exception text is the same for each differing constant, so the expected log line is what
    // shows which parameter or value caused the refusal.
    const std::string mismatch = "CONSENSUS MISMATCH: Cannot use DB created with different Block parameters";
    // The rows show which differences matter. A changed cons_max_tx_inputs is tolerated and stays
    // at 5, but when cons_max_supply is missing the additional group is written anew and the 5
    // becomes 1000. Likewise a missing cons_one_orv is a mismatch, while a missing
    // cons_difficulty_adjustment_interval_blocks makes the start count as the first one, which
    // even replaces the stale chain_id.
    const std::vector<LockEditCase> cases = {
        {"a transaction limit differs", {{"cons_max_tx_inputs", "5"}}, "", "", {{"cons_max_tx_inputs", "5"}}},
        {"maturity differs",
         {{"cons_coinbase_maturity", "100"}},
         mismatch,
         "Parameter:         cons_coinbase_maturity",
         {{"cons_coinbase_maturity", "100"}}},
        {"a protection value differs", {{"cons_max_reorg_blocks", "6"}}, mismatch, "DB Value:          6", {}},
        {"an additional value differs", {{"cons_max_address_len", "42"}}, mismatch, "Current Code:      40", {}},
        {"a base key is missing", {{"cons_one_orv", "<delete>"}}, mismatch, "Parameter:         cons_one_orv", {}},
        {"the base marker is missing",
         {{"cons_difficulty_adjustment_interval_blocks", "<delete>"}, {"chain_id", "STALE"}},
         "",
         "[CONSENSUS LOCK] First initialization - locking hardcore parameters to DB...\n",
         {{"cons_difficulty_adjustment_interval_blocks", "2016"}, {"chain_id", "ORVANE-POWORV-V1"}}},
        {"the protection group is missing",
         {{"cons_protection_activation", "<delete>"}, {"cons_checkpoint_count", "<delete>"}},
         "",
         "[CONSENSUS LOCK] Adding protection parameters to DB...\n"
         "[CONSENSUS LOCK] Protection parameters added to existing DB\n",
         {{"cons_protection_activation", "0"}, {"cons_checkpoint_count", "20"}}},
        {"the additional group is missing",
         {{"cons_max_supply", "<delete>"}, {"cons_max_tx_inputs", "5"}},
         "",
         "[CONSENSUS LOCK] Adding additional constants to DB...\n"
         "[CONSENSUS LOCK] Additional constants added to existing DB\n",
         {{"cons_max_supply", "10512000000000000"}, {"cons_max_tx_inputs", "1000"}}},
        {"the consensus hash is missing",
         {{"consensus_hash", "<delete>"}},
         "",
         "[CONSENSUS HASH] [!] Old database - storing consensus hash...\n[CONSENSUS HASH] Stored: " +
             Block::calculateConsensusHash() + "\n",
         {{"consensus_hash", Block::calculateConsensusHash()}}},
        {"the identity is missing on an empty chain",
         {{"chain_id", "<delete>"}, {"pow_algorithm", "<delete>"}},
         "",
         "[CHAIN IDENTITY] Empty database - writing network identity...\n"
         "[CHAIN IDENTITY] [OK] Network identity stored\n",
         {{"chain_id", "ORVANE-POWORV-V1"}, {"pow_algorithm", "POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK"}}},
    };
    for (const LockEditCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Removing the directory keeps one row's edits from reaching the next; the start that
        // follows creates and locks a new database.
        std::filesystem::remove_all(dbPath());
        (void)openNodeQuietly();
        // The preparing start returned a unique_ptr that was discarded, so that node is already
        // destroyed when the store is edited.
        editStore([&](ChainStore& store) {
            for (const auto& [key, value] : row.edits) {
                // A failed assertion returns from this lambda only. The test is marked as failed,
                // but the row still goes on to the start below.
                ASSERT_TRUE((value == "<delete>" ? store.remove(key) : store.put(key, value)).ok);
            }
        });
        std::string thrown;
        // The exception is caught inside the capture, so a refused start still yields its log. The
        // text stays empty when nothing is thrown.
        const std::string log = stderrOf([&] { thrown = errorOf([&] { (void)openNode(); }); });
        EXPECT_EQ(thrown, row.thrown);
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        // For a refused start this also shows that the database was left as it was: the maturity
        // of 100 is still stored afterwards.
        for (const auto& [key, value] : row.after) EXPECT_EQ(storedValue(key), value) << key;
    }
}

// Two constants are made to differ, and the report must name just the one that is compared first.
TEST_F(ConsensusLockTest, MismatchReportStopsAtTheFirstDifferingKey) {
    (void)openNodeQuietly();
    editStore([](ChainStore& store) {
        ASSERT_TRUE(store.put("cons_coinbase_maturity", "100").ok);
        ASSERT_TRUE(store.put("cons_halving_interval_blocks", "1").ok);
    });
    // The exception text is covered by the test above, so it is dropped here and the log alone is
    // examined.
    const std::string log = stderrOf([&] { (void)errorOf([&] { (void)openNode(); }); });
    // The report sets the stored value against the compiled one, here 100 against 200, so that an
    // operator can see which side differs.
    EXPECT_NE(log.find("DB Value:          100"), std::string::npos);
    EXPECT_NE(log.find("Current Code:      200"), std::string::npos);
    EXPECT_NE(log.find("DB Path: " + dbPath()), std::string::npos);
    EXPECT_EQ(log.find("cons_halving_interval_blocks"), std::string::npos) << "later keys are not compared";
    EXPECT_EQ(storedValue("cons_halving_interval_blocks"), "1") << "a refused database is not rewritten";
}

// This test pins the exact layout of the framed report, including its padding, so a change to the
// box drawing or to a label's width fails here.
TEST_F(ConsensusLockTest, IdentityReportsAreFramed) {
    (void)openNodeQuietly();
    editStore([](ChainStore& store) { ASSERT_TRUE(store.put("chain_id", "BITCOIN-SHA2").ok); });
    const std::string log = stderrOf([&] { (void)errorOf([&] { (void)openNode(); }); });
    // The bar is one column wide but takes three bytes in UTF-8, so the border is built by
    // appending the string 72 times; the string constructor that repeats a single char could not
    // do it.
    const std::string bar = "\u2500";
    std::string border;
    for (int i = 0; i < 72; ++i) border += bar;
    // The inside of the box is 72 columns: a space at each edge and 70 for text. The cross counts
    // as two columns, so with its space and the 43 characters of the title the text takes 46, and
    // 24 spaces fill the rest.
    const std::string expected = "\n\u250c" + border + "\u2510\n" +
                                 "\u2502 \u274c FATAL: WRONG BLOCKCHAIN - CHAIN ID MISMATCH" + std::string(24, ' ') +
                                 " \u2502\n\u251c" + border + "\u2524\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    // The line break directly before the text shows that this line stands outside the box.
    EXPECT_NE(log.find("\nExpected chain: ORVANE-POWORV-V1\n"), std::string::npos) << "written without bars";
    // The label, its three spaces and the chain name take 15 + 3 + 12 = 30 columns. The padding of
    // 36 + 70 - 66 = 40 brings the row to the 70 columns between the edge spaces.
    EXPECT_NE(log.find("\u2502 Database Chain:   BITCOIN-SHA2" + std::string(36 + 70 - 66, ' ') + " \u2502\n"),
              std::string::npos)
        << log;
}

// Writes that fail: the first lock and the identity end the start, the
// groups added to an older database are reported and tried again next time.
TEST_F(ConsensusLockTest, FailedWritesOfTheLock) {
    // The store call and the key together select the write that fails. An empty list of removed
    // keys means that no earlier start takes place.
    struct Case {
        const char* name;
        std::vector<std::string> removed;  // from a locked database first ("" = a new database)
        StoreCall call;
        std::string failingKey;
        std::string thrown;
        std::string line;
        std::string successLine;  // must not appear
    };
    // The constants and the identity are written as batches, so their faults are set on Write,
    // while the consensus hash is a single value stored by Put. Only the first two rows expect an
    // exception; in the other three the start must succeed and the log must announce the retry.
    const std::vector<Case> cases = {
        {"first lock", {}, StoreCall::Write, "cons_required_conf", "Failed to write consensus parameters to DB",
         "[FATAL] Failed to write consensus lock: IO error: injected fault\n",
         "[CONSENSUS LOCK] Database locked to hardcore consensus parameters"},
        {"identity", {"chain_id"}, StoreCall::Write, "chain_id",
         "Failed to persist chain identity: IO error: injected fault", "", "Network identity stored"},
        {"protection group", {"cons_protection_activation"}, StoreCall::Write, "cons_protection_activation", "",
         "[CONSENSUS LOCK] Could not add protection parameters; will retry at next start: IO error: injected fault\n",
         "Protection parameters added"},
        {"additional group", {"cons_max_supply"}, StoreCall::Write, "cons_max_supply", "",
         "[CONSENSUS LOCK] Could not add additional constants; will retry at next start: IO error: injected fault\n",
         "Additional constants added"},
        {"consensus hash", {"consensus_hash"}, StoreCall::Put, "consensus_hash", "",
         "[CONSENSUS HASH] Could not store the consensus hash; will retry at next start: IO error: injected "
         "fault\n",
         "[CONSENSUS HASH] Stored: "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dbPath());
        // The preparing start below has to lock the database completely, so it must not meet a
        // fault.
        control->clearFaults();
        // The first-lock row skips this step: a preparing start would lock the database and the
        // failing start would no longer be the first.
        if (!row.removed.empty()) {
            (void)openNodeQuietly();
            editStore([&](ChainStore& store) {
                for (const std::string& key : row.removed) ASSERT_TRUE(store.remove(key).ok);
            });
        }
        // The fault is set after the preparation, so it meets the start under test and not the one
        // that built the database.
        control->failKey(row.call, row.failingKey);
        std::string thrown;
        const std::string log = stderrOf([&] { thrown = errorOf([&] { (void)openNode(); }); });
        EXPECT_EQ(thrown, row.thrown);
        // An empty expected line is found at position 0, so the identity row checks nothing here
        // and relies on its exception text.
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        // The success line must not be empty in any row, because an empty string is always found
        // and this check would then fail.
        EXPECT_EQ(log.find(row.successLine), std::string::npos);
        // Without this the fault would also hit the next start, and the retry could not store the
        // group.
        control->clearFaults();
        // A start that threw has nothing to retry quietly, so only the rows that passed go on to a
        // second start.
        if (row.thrown.empty()) {
            // The group is still missing, so the next start adds it.
            EXPECT_EQ(storedValue(row.failingKey), "<missing>");
            (void)openNodeQuietly();
            // Being present is enough here; the test of later starts already compares the values
            // that are added to an older database.
            EXPECT_NE(storedValue(row.failingKey), "<missing>");
        }
    }
}

}  // namespace
