// The key space of the chain store: each name is spelled as stored databases
// hold it, no two names share a key, and every key round-trips through the
// store. A misspelt key would orphan existing data without any error.
#include <set>

#include <gtest/gtest.h>

#include "chain/store/StoreKeys.h"
#include "support/node_fixture.h"

namespace {

// Pairs a key constant with the same text typed out by hand, so the tests compare two independent
// spellings. The constant is held by reference, not copied, so the string it binds to must outlive
// the table.
struct KeyName {
    const std::string& constant;
    const char* spelled;
};

// The table is built on the first call and the same one is returned from then on. The spelling
// test and the round-trip test both loop over it, so a key left out here is checked by neither; a
// new store key needs its own row.
const std::vector<KeyName>& allKeys() {
    static const std::vector<KeyName> keys = {
        {LDB_KEY_BLOCK_PREFIX, "block_"},
        {LDB_KEY_BLOCK_HASH_PREFIX, "block_hash_"},
        {LDB_KEY_TX_INDEX_PREFIX, "tx_"},
        {LDB_KEY_LATEST_BLOCK_INDEX, "latest_block_index"},
        {LDB_KEY_TOTAL_MINED_SUPPLY, "total_mined_supply"},
        {LDB_KEY_BLOCK_HASH_INDEXED_TIP, "meta:block_hash_indexed_tip_v1"},
        {LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, "meta:validated_utxo_replay_tip_v1"},
        {LDB_KEY_VALIDATED_POWORV_TIP, "meta:validated_poworv_tip_v1"},
        {LDB_KEY_LOCAL_UTXO_SNAPSHOT, "meta:local_utxo_snapshot_v1"},
        {LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS, "mempool_pending_transactions"},
        {LDB_KEY_CHAINGUARD_CHECKPOINT, "chainguard/shared-v1/checkpoint"},
        {LDB_KEY_QUARANTINE_PREFIX, "quarantine_invalid_state_block_"},
        {LDB_KEY_UTXO_PREFIX, "utxo_"},
        {LDB_KEY_BAN_LIST, "ban_list"},
        {LDB_KEY_CONSENSUS_CHECKSUM, "consensus_checksum"},
        {LDB_KEY_CONSENSUS_VERSION, "consensus_version"},
        {LDB_KEY_CONSENSUS_HASH, "consensus_hash"},
        {LDB_KEY_CHAIN_ID, "chain_id"},
        {LDB_KEY_POW_ALGORITHM, "pow_algorithm"},
        {LDB_KEY_ORVANE_HASH, "orvane_hash"},
        {LDB_KEY_BLOCK_VERSION, "block_version"},
        {LDB_KEY_CONS_REQ_CONF, "cons_required_conf"},
        {LDB_KEY_CONS_CB_MAT, "cons_coinbase_maturity"},
        {LDB_KEY_CONS_ONE_ORV, "cons_one_orv"},
        {LDB_KEY_CONS_TBT_SEC, "cons_target_block_time_sec"},
        {LDB_KEY_CONS_BLOCKS_YR, "cons_blocks_per_year"},
        {LDB_KEY_CONS_HALVING, "cons_halving_interval_blocks"},
        {LDB_KEY_CONS_INIT_REWARD, "cons_initial_block_reward"},
        {LDB_KEY_CONS_SUBSIDY_FIRST_HEIGHT, "cons_subsidy_first_height"},
        {LDB_KEY_CONS_DA_INTERVAL, "cons_difficulty_adjustment_interval_blocks"},
        {LDB_KEY_CONS_POWORV_BASE_RAM_MB, "cons_poworv_base_ram_mb"},
        {LDB_KEY_CONS_POWORV_BASE_RAM_STEPS, "cons_poworv_base_ram_steps"},
        {LDB_KEY_CONS_POWORV_MINER_MESSAJE, "cons_poworv_miner_messaje"},
        {LDB_KEY_CONS_POWORV_RAM_COEFF, "cons_poworv_ram_coeff"},
        {LDB_KEY_CONS_POWORV_STEPS_COEFF, "cons_poworv_steps_coeff"},
        {LDB_KEY_CONS_MAX_HASH_LEN, "cons_max_hash_len"},
        {LDB_KEY_CONS_MAX_MERKLE_LEN, "cons_max_merkle_len"},
        {LDB_KEY_CONS_MAX_BLOCK_DATA, "cons_max_block_data"},
        {LDB_KEY_CONS_MAX_TX_COUNT, "cons_max_tx_count"},
        {LDB_KEY_CONS_HARDCORE_BITS, "cons_hardcore_bits"},
        {LDB_KEY_CONS_HARDCORE_TIMESTAMP, "cons_hardcore_timestamp"},
        {LDB_KEY_CONS_HARDCORE_NONCE, "cons_hardcore_nonce"},
        {LDB_KEY_CONS_HARDCORE_VERSION, "cons_hardcore_version"},
        {LDB_KEY_CONS_HARDCORE_HASH_POWORV, "cons_hardcore_hash_poworv"},
        {LDB_KEY_CONS_PROTECTION_ACTIVATION, "cons_protection_activation"},
        {LDB_KEY_CONS_MIN_HEIGHT_PERCENT, "cons_min_height_percent"},
        {LDB_KEY_CONS_MAX_TIME_BEHIND, "cons_max_time_behind"},
        {LDB_KEY_CONS_CHECKPOINT_COUNT, "cons_checkpoint_count"},
        {LDB_KEY_CONS_MAX_HEIGHT_DIFF, "cons_max_height_diff"},
        {LDB_KEY_CONS_MAX_REORG_BLOCKS, "cons_max_reorg_blocks"},
        {LDB_KEY_CONS_HARDCORE_AI_ACTIVATION, "cons_hardcore_ai_activation"},
        {LDB_KEY_CONS_IMMUTABLE_DEPTH, "cons_immutable_depth"},
        {LDB_KEY_CONS_MAX_BLOCK_TIME_GAP, "cons_max_block_time_gap"},
        {LDB_KEY_CONS_MAJOR_FORK_MAX_PERCENT, "cons_major_fork_max_percent"},
        {LDB_KEY_CONS_MAJOR_FORK_CONFIRMATIONS, "cons_major_fork_confirmations"},
        {LDB_KEY_CONS_MIN_PEER_CONSENSUS, "cons_min_peer_consensus"},
        {LDB_KEY_CONS_PEER_AGREEMENT_THRESHOLD, "cons_peer_agreement_threshold"},
        {LDB_KEY_CONS_MAX_SUPPLY, "cons_max_supply"},
        {LDB_KEY_CONS_EXPECTED_CONSENSUS_HASH, "cons_expected_consensus_hash"},
        {LDB_KEY_CONS_HARDCORE_MESSAGE, "cons_hardcore_message"},
        {LDB_KEY_CONS_HARDCORE_PREVIOUS_HASH, "cons_hardcore_previous_hash"},
        {LDB_KEY_CONS_MIN_OUTPUT_DUST, "cons_min_output_dust"},
        {LDB_KEY_CONS_MIN_TX_FEE_PER_KB, "cons_min_tx_fee_per_kb"},
        {LDB_KEY_CONS_MAX_MEMPOOL_TXS, "cons_max_mempool_txs"},
        {LDB_KEY_CONS_MEMPOOL_RETENTION_SECONDS, "cons_mempool_retention_seconds"},
        {LDB_KEY_CONS_MAX_MEMPOOL_AGE_SECONDS, "cons_max_mempool_age_seconds"},
        {LDB_KEY_CONS_MAX_TX_SIZE, "cons_max_tx_size"},
        {LDB_KEY_CONS_MAX_TX_INPUTS, "cons_max_tx_inputs"},
        {LDB_KEY_CONS_MAX_TX_OUTPUTS, "cons_max_tx_outputs"},
        {LDB_KEY_CONS_MAX_PQ_SIGNATURE_LEN, "cons_max_pq_signature_len"},
        {LDB_KEY_CONS_MAX_PQ_PUBKEY_LEN, "cons_max_pq_pubkey_len"},
        {LDB_KEY_CONS_MAX_COMMITMENT_LEN, "cons_max_commitment_len"},
        {LDB_KEY_CONS_MAX_TXID_LEN, "cons_max_txid_len"},
        {LDB_KEY_CONS_MAX_ADDRESS_LEN, "cons_max_address_len"},
        {LDB_KEY_CONS_MAX_ECDSA_SIGNATURE_LEN, "cons_max_ecdsa_signature_len"},
        {LDB_KEY_CONS_MAX_ECDSA_PUBKEY_LEN, "cons_max_ecdsa_pubkey_len"},
        {LDB_KEY_CONS_PQ_ACTIVATION_HEIGHT, "cons_pq_activation_height"},
    };
    return keys;
}

TEST(StoreKeys, EveryNameIsSpelledAsStoredAndNoTwoShareAKey) {
    // Collects the keys met so far. Whole keys are compared, not prefixes: "block_" and
    // "block_hash_" may both be in the table although one begins with the other.
    std::set<std::string> seen;
    for (const KeyName& key : allKeys()) {
        // Comparing a std::string with a C string compares the characters, not the addresses.
        // EXPECT lets the loop go on after a mismatch, so one run reports every misspelt key.
        EXPECT_EQ(key.constant, key.spelled);
        // The second member of insert's result is false when the set already held that key, which
        // is how a repeated key is caught.
        EXPECT_TRUE(seen.insert(key.constant).second) << key.spelled << " named twice";
    }
}

// Pins the exact text that the key builders join from a prefix, a height and a hash. Heights are
// written without leading zeros, so keys compared as text do not follow height order: "block_10"
// comes before "block_2".
TEST(StoreKeys, BuiltKeysJoinNameAndDecimalOrHex) {
    const std::string hash(64, 'a');
    EXPECT_EQ(StoreKeys::block(0), "block_0");
    // The largest 32-bit signed height must still come out as plain positive decimal.
    EXPECT_EQ(StoreKeys::block(2147483647), "block_2147483647");
    EXPECT_EQ(StoreKeys::blockHash(hash), "block_hash_" + hash);
    EXPECT_EQ(StoreKeys::txIndex(hash), "tx_" + hash);
    // The one key here with two variable parts: the prefix, the height 120, an underscore, then
    // the hash. The underscore keeps the height's last digit apart from a hash that may itself
    // start with a digit.
    EXPECT_EQ(StoreKeys::quarantinedBlock(120, hash), "quarantine_invalid_state_block_120_" + hash);
}

using StoreKeySpace = orvane::test::NodeFixture;

TEST_F(StoreKeySpace, EveryKeyRoundTripsThroughTheStore) {
    // Each key gets a value of its own, so one key overwriting another shows.
    editStore([](ChainStore& store) {
        // All keys are written before any is read back; reading each one straight after its own
        // write would hide a later key overwriting it. A failed ASSERT leaves only this lambda, so
        // the reading pass below still runs.
        for (const KeyName& key : allKeys()) ASSERT_TRUE(store.put(key.constant, "value of " + key.constant).ok);
    });
    editStore([](ChainStore& store) {
        for (const KeyName& key : allKeys()) {
            // Declared inside the loop, so a value read for the previous key cannot be mistaken
            // for this one's.
            std::string value;
            ASSERT_TRUE(store.get(key.constant, value).ok) << key.spelled;
            // The value was stored with the constant's text but is expected with the hand-written
            // one. For the transaction prefix that is "value of tx_" on both sides, so a constant
            // that differs from its spelling fails here too.
            EXPECT_EQ(value, std::string("value of ") + key.spelled);
        }
    });
}

// Separates an absent key from a failed read: both have ok false, but only absence sets notFound.
// Callers depend on the difference, as the read helper of the read-fault tests does when it
// answers "<missing>" or "<error>".
TEST_F(StoreKeySpace, MissingKeysReadAsNotFoundAndDeletingThemSucceeds) {
    editStore([](ChainStore& store) {
        // Starts out non-empty so that the check for "" below proves the failed get cleared it,
        // rather than finding a string that was empty all along.
        std::string value = "left over";
        const StoreStatus missing = store.get(LDB_KEY_CHAIN_ID, value);
        EXPECT_FALSE(missing.ok);
        EXPECT_TRUE(missing.notFound);
        EXPECT_EQ(value, "");
        EXPECT_TRUE(store.remove(LDB_KEY_CHAIN_ID).ok);
        StoreBatch batch;
        // Puts and removes the same key within one batch. Applied in order, the key ends up
        // absent; with the two swapped it would hold "a". The second put, on another key, shows
        // that the remove takes nothing else with it.
        batch.put(LDB_KEY_CHAIN_ID, "a");
        batch.remove(LDB_KEY_CHAIN_ID);
        batch.put(LDB_KEY_ORVANE_HASH, "b");
        ASSERT_TRUE(store.write(batch).ok);
        EXPECT_TRUE(store.get(LDB_KEY_CHAIN_ID, value).notFound) << "a batch applies its operations in order";
        ASSERT_TRUE(store.get(LDB_KEY_ORVANE_HASH, value).ok);
        EXPECT_EQ(value, "b");
    });
}

}  // namespace
