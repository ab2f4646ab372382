// One block of the chain (header fields, payload, transactions and the two
// legacy proof-of-work commitment strings), its "ORVB" byte encoding, its
// proof-of-work header and hash, its Merkle tree, and the consensus constants
// with the rule checks that belong to a single block. A plain value with no
// lock: the chain state hands out copies, never references into its store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/ChainIdentity.h"
#include "consensus/Transaction.h"
#include "pow/poworv_profile.h"
#include "pow/scaling_rules.h"
#include "pow/sha3_digest.h"

class ParsedBlockCost;
struct EncodedBlockHeader;

class Block {
public:
    // ---- Consensus constants ------------------------------------------------
    static constexpr int64_t ONE_ORV = 1000000000;
    static constexpr int64_t MAX_SUPPLY = 10512000000000000;
    static constexpr int64_t INITIAL_BLOCK_REWARD = 10000000000;
    static constexpr int32_t HALVING_INTERVAL_BLOCKS = 525600;
    static constexpr int32_t BLOCKS_PER_YEAR = 105120;
    static constexpr int32_t TARGET_BLOCK_TIME_SECONDS = 300;
    static constexpr int32_t DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS = 2016;
    static constexpr int32_t REQUIRED_CONFIRMATIONS = 6;
    static constexpr int32_t COINBASE_MATURITY = 200;
    static constexpr uint32_t HARDCORE_BITS = 0x1e00ffff;
    static constexpr OrvanePoWOrV::ScalingRules HARDCORE_POWORV_SCALING{0x1e00ffff, 2048, 1024, 14746, 14746,
                                                                        97,         11,   14,   100};
    static constexpr int64_t HARDCORE_MAX_BLOCK_TIME_GAP = 7200;
    static constexpr char HARDCORE_POW_HEADER_DOMAIN[8] = "ORVPOW1";  // seven letters and a NUL
    static constexpr const char* HARDCORE_HASH = ChainIdentity::GENESIS_HASH.data();
    static constexpr const char* HARDCORE_PREVIOUS_HASH =
        "0000000000000000000000000000000000000000000000000000000000000000";

    struct HardcoreCheckpoint {
        int32_t height;
        const char* hash;
        int64_t timestamp;
    };
    static constexpr std::array<HardcoreCheckpoint, 1> HARDCORE_CHECKPOINTS{
        {{0, ChainIdentity::GENESIS_HASH.data(), ChainIdentity::GENESIS_TIMESTAMP}}};

    static constexpr int32_t HARDCORE_MAX_HEIGHT_DIFFERENCE = 0;
    static constexpr int32_t HARDCORE_PROTECTION_ACTIVATION_HEIGHT = 0;
    static constexpr int64_t HARDCORE_MAX_TIME_BEHIND_SECONDS = 0;
    static constexpr int32_t HARDCORE_MAX_REORG_BLOCKS = 0;
    static constexpr int32_t HARDCORE_IMMUTABLE_DEPTH = 0;
    static constexpr int32_t HARDCORE_MAJOR_FORK_CONFIRMATIONS = 0;
    static constexpr int32_t HARDCORE_MIN_PEER_CONSENSUS = 0;

    // Mempool, fee and snapshot limits. The consensus commitment lists them,
    // so they bind every node like the constants above; the chain state's
    // mempool, fee rules and snapshots read them from here.
    static constexpr int64_t MIN_OUTPUT_DUST = 100000;          // smallest output amount, orvlings
    static constexpr int64_t MIN_TX_FEE_PER_KB = 20000;         // orvlings per started 1000 bytes
    static constexpr size_t MAX_MEMPOOL_TXS = 5000;
    static constexpr int64_t MEMPOOL_RETENTION_SECONDS = 3600;
    static constexpr int64_t MAX_MEMPOOL_AGE_SECONDS = 86400;   // a persisted transaction expires at this age
    static constexpr size_t MAX_TX_SIZE = 10485760;             // largest transaction encoding, bytes
    static constexpr size_t MAX_UTXO_SNAPSHOT_BYTES = 268435456;
    static constexpr size_t MAX_UTXO_SNAPSHOT_ENTRIES = 10000000;

    // Limits of the byte encoding.
    static constexpr uint32_t BLOCK_WIRE_MAGIC = 0x4f525642;  // "ORVB"
    static constexpr uint16_t BLOCK_WIRE_VERSION = 1;
    static constexpr size_t HARDCORE_MAX_BLOCK_SIZE = 16777216;
    static constexpr uint32_t HARDCORE_MAX_HASH_STR_LEN = 64;
    static constexpr uint32_t HARDCORE_MAX_BLOCK_DATA_LEN = 16777216;
    static constexpr uint32_t HARDCORE_MAX_MERKLE_STR_LEN = 64;
    static constexpr uint32_t HARDCORE_MAX_COMMITMENT_LEN = 64;
    static constexpr uint32_t HARDCORE_MAX_TX_COUNT = 10000;
    static constexpr size_t RAM_CHECKPOINT_COUNT = 20;

    using RamCheckpoint = std::pair<uint64_t, uint64_t>;
    using MerkleProof = std::vector<std::pair<std::string, bool>>;  // (sibling, sibling is left), leaf level first

    // ---- The record ---------------------------------------------------------
    int32_t index = 0;
    int64_t timestamp = 0;
    std::string data;
    std::string previousHash;
    std::string hash;
    uint64_t nonce = 0;
    int32_t version = 1;
    std::string merkleRoot;
    std::string stateRoot;
    uint32_t bits = HARDCORE_BITS;
    uint32_t vramMB = 2048;
    uint32_t ramWalkSteps = 1024;
    std::vector<Transaction> transactions;
    std::array<RamCheckpoint, RAM_CHECKPOINT_COUNT> ramCheckpoints{};
    std::string poworvCommitment;
    std::string prevPoworvCommitment;

    Block() = default;
    Block(int index, int64_t timestamp, const std::string& data, const std::string& previousHash);

    bool operator==(const Block&) const = default;

    // Appends a copy; checks nothing and leaves `merkleRoot` as it was.
    void addTransaction(const Transaction& tx);

    // ---- Encoding (BlockEncoding.cpp) -----------------------------------------
    // The "ORVB" v1 encoding. Throws std::runtime_error for a block that
    // cannot be encoded; nothing is returned in part.
    [[nodiscard]] std::string toRawData() const;
    // Decodes exactly one whole encoding. Throws std::runtime_error with a
    // "MALFORMED_BLOCK: ", "INCOMPATIBLE_BLOCK: " or "ATTACK_DETECTED: " text.
    [[nodiscard]] static Block fromRawData(std::string_view bytes);
    // The same for bytes a peer sent: every object the decoding makes is
    // charged to `cost` before it is made; throws what the meter throws.
    [[nodiscard]] static Block fromRawData(std::string_view bytes, ParsedBlockCost& cost);

    // The fields of an encoding up to its transaction count, with the texts and
    // refusals of fromRawData for them; the data is hashed where it lies and
    // nothing after the count is read.
    [[nodiscard]] static EncodedBlockHeader headerFromRawData(std::string_view bytes);

    // ---- Proof of work (BlockPow.cpp) -----------------------------------------
    [[nodiscard]] uint32_t getBits() const noexcept { return bits; }
    // The 164-byte header the PoWOrV hash is taken over. Throws
    // std::runtime_error for a version other than 1, a negative index, a
    // timestamp below 1 or a non-canonical previous hash, Merkle or state root.
    [[nodiscard]] std::vector<uint8_t> buildPowHeader() const;
    // The same header over a given digest of the data, with the same refusals.
    [[nodiscard]] std::vector<uint8_t> buildPowHeaderOver(const PoWOrV::Hash32& dataDigest) const;
    // The 256-bit target of compact bits as 64 lowercase hex characters.
    [[nodiscard]] static std::string bitsToTarget(uint32_t bits);
    // True iff both are 64 lowercase hex characters and hash <= target; reports on stderr.
    [[nodiscard]] static bool isHashBelowTarget(const std::string& hash, const std::string& target);
    // The block's PoWOrV hash as 64 lowercase hex characters (not compared with
    // `hash` or the target). Throws std::runtime_error when the header cannot
    // be built or vramMB / ramWalkSteps are not the profile the bits demand.
    [[nodiscard]] std::string calculateHashPoWOrV() const;
    // The same over a header already built from this block's fields.
    [[nodiscard]] std::string calculateHashPoWOrV(const std::vector<uint8_t>& powHeader) const;

    // ---- Merkle tree (BlockMerkle.cpp) ----------------------------------------
    // The root over the current transaction ids (SHA3-256 of nothing when there are none).
    [[nodiscard]] std::string calculateMerkleRoot() const;
    // Sets `merkleRoot` to calculateMerkleRoot().
    void finalizeMerkleRoot();
    // The stored `merkleRoot`, as it is.
    [[nodiscard]] std::string getMerkleRoot() const { return merkleRoot; }
    // The path from the last transaction with this id to the root; empty when there is none.
    [[nodiscard]] MerkleProof generateMerkleProof(const std::string& txid) const;

    // ---- Consensus commitment (BlockConsensus.cpp) ----------------------------
    // The one-line text listing every consensus parameter and the chain's identity.
    [[nodiscard]] static std::string buildConsensusCommitment(int64_t genesisTimestamp, uint64_t genesisNonce,
                                                              const std::string& genesisHash,
                                                              const std::string& genesisPowCommitment);
    // The message of the genesis coinbase, which the commitment also carries.
    [[nodiscard]] static std::string buildAlphaCoinbaseMessage();
    // SHA3-256 of the commitment over the built-in identity values, in lowercase hex.
    [[nodiscard]] static std::string calculateConsensusHash();

    // ---- Start-up self-check (BlockSelfCheck.cpp) -----------------------------
    // True when the ChainGuard texts hash to the built-in digests and the
    // consensus hash equals the built-in one; otherwise writes the mismatch
    // report to stderr and throws std::runtime_error.
    static bool validateConsensusHash();
    // True iff the ChainGuard rules text and initial state hash to the built-in digests.
    [[nodiscard]] static bool validateAICommitment();

    // ---- Mining (BlockMining.cpp) -------------------------------------------
    // Mines the assembled block while keepRunning holds: on success `nonce`
    // and `hash` hold the winner, on a stop `hash` is empty. Recomputes
    // `merkleRoot` and the memory profile; may renew `timestamp`. Throws what
    // the header builder or the engine throws.
    void mine(const std::atomic<bool>& keepRunning);

    // ---- Single-block rules (BlockChainChecks.cpp) ----------------------------
    // Each returns false with one "[BLOCK ERROR] " line on stderr; none throws.
    // Block 0 must carry the genesis hash and 64 zeros; any other block two canonical hashes.
    [[nodiscard]] static bool hasValidChainConnection(const std::string& hash, const std::string& previousHash,
                                                      int32_t height);
    // A block may lie at most HARDCORE_MAX_BLOCK_TIME_GAP seconds ahead of the local clock.
    [[nodiscard]] static bool isAllowedFork(int32_t height, int64_t timestamp);
    // Block 0 must match the hard checkpoint, in hash and within 7200 s in time.
    [[nodiscard]] static bool isValidAgainstCheckpoints(int32_t height, const std::string& hash, int64_t timestamp);
};

// What an encoding says before its transactions, read without building them.
struct EncodedBlockHeader {
    Block block;                  // every field but `data` and `transactions`, which stay empty
    PoWOrV::Hash32 dataDigest{};  // SHA3-256 of the data, as the proof-of-work header takes it
    uint16_t transactionCount = 0;

    // The 164-byte proof-of-work header; throws what Block::buildPowHeader throws.
    [[nodiscard]] std::vector<uint8_t> powHeader() const { return block.buildPowHeaderOver(dataDigest); }
};

// The engine sizes its dataset and walk from its own copy of the scaling
// rule (it cannot see the block model); the two must never differ.
static_assert(Block::HARDCORE_POWORV_SCALING == PoWOrV::kConsensusScaling);
