// The chain store's whole key space: every key name and prefix the chain
// state reads or writes, defined once so that every writer and reader agrees
// on the spelling. Blocks and indexes are reached by a fixed name followed by
// a decimal height, a block hash or a transaction id; no key is ever listed
// by iteration. Constants only; no state.
#pragma once

#include <cstdint>
#include <string>

// ---- Chain records --------------------------------------------------------
inline const std::string LDB_KEY_BLOCK_PREFIX = "block_";            // + height -> block encoding
inline const std::string LDB_KEY_BLOCK_HASH_PREFIX = "block_hash_";  // + block hash -> height
inline const std::string LDB_KEY_TX_INDEX_PREFIX = "tx_";            // + txid -> height of its block
inline const std::string LDB_KEY_LATEST_BLOCK_INDEX = "latest_block_index";  // tip height, "-1" when empty
inline const std::string LDB_KEY_TOTAL_MINED_SUPPLY = "total_mined_supply";  // orvlings, decimal
// Hash of the tip up to which the "block_hash_" index is complete.
inline const std::string LDB_KEY_BLOCK_HASH_INDEXED_TIP = "meta:block_hash_indexed_tip_v1";
// Hash of the tip whose stored state roots a full replay last confirmed.
inline const std::string LDB_KEY_VALIDATED_UTXO_REPLAY_TIP = "meta:validated_utxo_replay_tip_v1";
// Hash of the tip for which the full chain audit, proof of work included, last passed.
inline const std::string LDB_KEY_VALIDATED_POWORV_TIP = "meta:validated_poworv_tip_v1";
// The cached "OUTX" snapshot of the active UTXO set.
inline const std::string LDB_KEY_LOCAL_UTXO_SNAPSHOT = "meta:local_utxo_snapshot_v1";
inline const std::string LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS = "mempool_pending_transactions";
// The ChainGuard checkpoint; the one record written with sync set.
inline const std::string LDB_KEY_CHAINGUARD_CHECKPOINT = "chainguard/shared-v1/checkpoint";
// + height + "_" + block hash -> encoding of a block a quarantining rewind removed.
inline const std::string LDB_KEY_QUARANTINE_PREFIX = "quarantine_invalid_state_block_";
// Named but never stored: the UTXO set is cached as one snapshot and the ban
// list lives in its own file.
inline const std::string LDB_KEY_UTXO_PREFIX = "utxo_";
inline const std::string LDB_KEY_BAN_LIST = "ban_list";

// ---- Identity and version ---------------------------------------------------
inline const std::string LDB_KEY_CONSENSUS_CHECKSUM = "consensus_checksum";
inline const std::string LDB_KEY_CONSENSUS_VERSION = "consensus_version";
inline const std::string LDB_KEY_CONSENSUS_HASH = "consensus_hash";
inline const std::string LDB_KEY_CHAIN_ID = "chain_id";
inline const std::string LDB_KEY_POW_ALGORITHM = "pow_algorithm";
inline const std::string LDB_KEY_ORVANE_HASH = "orvane_hash";
inline const std::string LDB_KEY_BLOCK_VERSION = "block_version";

// ---- Consensus parameters, group A (told by LDB_KEY_CONS_DA_INTERVAL) --------
inline const std::string LDB_KEY_CONS_REQ_CONF = "cons_required_conf";
inline const std::string LDB_KEY_CONS_CB_MAT = "cons_coinbase_maturity";
inline const std::string LDB_KEY_CONS_ONE_ORV = "cons_one_orv";
inline const std::string LDB_KEY_CONS_TBT_SEC = "cons_target_block_time_sec";
inline const std::string LDB_KEY_CONS_BLOCKS_YR = "cons_blocks_per_year";
inline const std::string LDB_KEY_CONS_HALVING = "cons_halving_interval_blocks";
inline const std::string LDB_KEY_CONS_INIT_REWARD = "cons_initial_block_reward";
inline const std::string LDB_KEY_CONS_SUBSIDY_FIRST_HEIGHT = "cons_subsidy_first_height";
inline const std::string LDB_KEY_CONS_DA_INTERVAL = "cons_difficulty_adjustment_interval_blocks";
inline const std::string LDB_KEY_CONS_POWORV_BASE_RAM_MB = "cons_poworv_base_ram_mb";
inline const std::string LDB_KEY_CONS_POWORV_BASE_RAM_STEPS = "cons_poworv_base_ram_steps";
inline const std::string LDB_KEY_CONS_POWORV_MINER_MESSAJE = "cons_poworv_miner_messaje";
inline const std::string LDB_KEY_CONS_POWORV_RAM_COEFF = "cons_poworv_ram_coeff";
inline const std::string LDB_KEY_CONS_POWORV_STEPS_COEFF = "cons_poworv_steps_coeff";
inline const std::string LDB_KEY_CONS_MAX_HASH_LEN = "cons_max_hash_len";
inline const std::string LDB_KEY_CONS_MAX_MERKLE_LEN = "cons_max_merkle_len";
inline const std::string LDB_KEY_CONS_MAX_BLOCK_DATA = "cons_max_block_data";
inline const std::string LDB_KEY_CONS_MAX_TX_COUNT = "cons_max_tx_count";
inline const std::string LDB_KEY_CONS_HARDCORE_BITS = "cons_hardcore_bits";
inline const std::string LDB_KEY_CONS_HARDCORE_TIMESTAMP = "cons_hardcore_timestamp";
inline const std::string LDB_KEY_CONS_HARDCORE_NONCE = "cons_hardcore_nonce";
inline const std::string LDB_KEY_CONS_HARDCORE_VERSION = "cons_hardcore_version";
inline const std::string LDB_KEY_CONS_HARDCORE_HASH_POWORV = "cons_hardcore_hash_poworv";

// ---- Group B, protection (told by LDB_KEY_CONS_PROTECTION_ACTIVATION) -------
inline const std::string LDB_KEY_CONS_PROTECTION_ACTIVATION = "cons_protection_activation";
inline const std::string LDB_KEY_CONS_MIN_HEIGHT_PERCENT = "cons_min_height_percent";
inline const std::string LDB_KEY_CONS_MAX_TIME_BEHIND = "cons_max_time_behind";
inline const std::string LDB_KEY_CONS_CHECKPOINT_COUNT = "cons_checkpoint_count";
inline const std::string LDB_KEY_CONS_MAX_HEIGHT_DIFF = "cons_max_height_diff";
inline const std::string LDB_KEY_CONS_MAX_REORG_BLOCKS = "cons_max_reorg_blocks";
inline const std::string LDB_KEY_CONS_HARDCORE_AI_ACTIVATION = "cons_hardcore_ai_activation";
inline const std::string LDB_KEY_CONS_IMMUTABLE_DEPTH = "cons_immutable_depth";
inline const std::string LDB_KEY_CONS_MAX_BLOCK_TIME_GAP = "cons_max_block_time_gap";
inline const std::string LDB_KEY_CONS_MAJOR_FORK_MAX_PERCENT = "cons_major_fork_max_percent";
inline const std::string LDB_KEY_CONS_MAJOR_FORK_CONFIRMATIONS = "cons_major_fork_confirmations";
inline const std::string LDB_KEY_CONS_MIN_PEER_CONSENSUS = "cons_min_peer_consensus";
inline const std::string LDB_KEY_CONS_PEER_AGREEMENT_THRESHOLD = "cons_peer_agreement_threshold";

// ---- Group C, additional constants (told by LDB_KEY_CONS_MAX_SUPPLY) --------
inline const std::string LDB_KEY_CONS_MAX_SUPPLY = "cons_max_supply";
inline const std::string LDB_KEY_CONS_EXPECTED_CONSENSUS_HASH = "cons_expected_consensus_hash";
inline const std::string LDB_KEY_CONS_HARDCORE_MESSAGE = "cons_hardcore_message";
inline const std::string LDB_KEY_CONS_HARDCORE_PREVIOUS_HASH = "cons_hardcore_previous_hash";
inline const std::string LDB_KEY_CONS_MIN_OUTPUT_DUST = "cons_min_output_dust";
inline const std::string LDB_KEY_CONS_MIN_TX_FEE_PER_KB = "cons_min_tx_fee_per_kb";
inline const std::string LDB_KEY_CONS_MAX_MEMPOOL_TXS = "cons_max_mempool_txs";
inline const std::string LDB_KEY_CONS_MEMPOOL_RETENTION_SECONDS = "cons_mempool_retention_seconds";
inline const std::string LDB_KEY_CONS_MAX_MEMPOOL_AGE_SECONDS = "cons_max_mempool_age_seconds";
inline const std::string LDB_KEY_CONS_MAX_TX_SIZE = "cons_max_tx_size";
inline const std::string LDB_KEY_CONS_MAX_TX_INPUTS = "cons_max_tx_inputs";
inline const std::string LDB_KEY_CONS_MAX_TX_OUTPUTS = "cons_max_tx_outputs";
inline const std::string LDB_KEY_CONS_MAX_PQ_SIGNATURE_LEN = "cons_max_pq_signature_len";
inline const std::string LDB_KEY_CONS_MAX_PQ_PUBKEY_LEN = "cons_max_pq_pubkey_len";
inline const std::string LDB_KEY_CONS_MAX_COMMITMENT_LEN = "cons_max_commitment_len";
inline const std::string LDB_KEY_CONS_MAX_TXID_LEN = "cons_max_txid_len";
inline const std::string LDB_KEY_CONS_MAX_ADDRESS_LEN = "cons_max_address_len";
inline const std::string LDB_KEY_CONS_MAX_ECDSA_SIGNATURE_LEN = "cons_max_ecdsa_signature_len";
inline const std::string LDB_KEY_CONS_MAX_ECDSA_PUBKEY_LEN = "cons_max_ecdsa_pubkey_len";

// Named but never written or read.
inline const std::string LDB_KEY_CONS_PQ_ACTIVATION_HEIGHT = "cons_pq_activation_height";

// ---- Keys built from a name and a height, hash or id ------------------------
namespace StoreKeys {

[[nodiscard]] inline std::string block(int32_t height) { return LDB_KEY_BLOCK_PREFIX + std::to_string(height); }
[[nodiscard]] inline std::string blockHash(const std::string& hash) { return LDB_KEY_BLOCK_HASH_PREFIX + hash; }
[[nodiscard]] inline std::string txIndex(const std::string& txid) { return LDB_KEY_TX_INDEX_PREFIX + txid; }
[[nodiscard]] inline std::string quarantinedBlock(int32_t height, const std::string& hash) {
    return LDB_KEY_QUARANTINE_PREFIX + std::to_string(height) + "_" + hash;
}

}  // namespace StoreKeys
