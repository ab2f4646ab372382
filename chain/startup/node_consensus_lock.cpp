// Start-up: binding the database to the consensus constants compiled into
// this program and to the chain's identity. The first start writes every
// constant, the identity and the consensus hash in one batch; every later
// start reads them back and refuses the database, after a framed report,
// when one differs. Nothing stored is ever rewritten to make a database fit;
// only groups that an older database lacks are added.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/validation/ConsensusChecks.h"
#include "chain/startup/Genesis.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "consensus/ChainIdentity.h"

namespace {

// Stored under LDB_KEY_CHAIN_ID and compared as exact text at later starts. Changing one character
// makes this program refuse the databases that were locked with the old text.
constexpr const char* kChainId = "ORVANE-POWORV-V1";
constexpr const char* kPowAlgorithm = "POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK";
// Goes into a database under two keys: LDB_KEY_CONS_HARDCORE_VERSION through baseGroup, where
// later starts compare it, and LDB_KEY_BLOCK_VERSION beside the chain identity.
constexpr const char* kBlockVersion = "1";

// One constant as the store holds it: a key and the text form of its value. The key is held by
// reference, so it must name a string that outlives the group; a temporary would leave it
// dangling.
struct LockedValue {
    const std::string& key;
    std::string value;
    // An entry marked false keeps the value first written for it: a program with another limit
    // neither refuses the database nor updates the stored text.
    bool compared = true;  // false: written with its group, never compared
};

// Takes a signed 64-bit value, so an unsigned one above 2^63-1 would come out negative. The
// genesis nonce in baseGroup therefore goes to std::to_string in its own type.
std::string decimal(int64_t value) { return std::to_string(value); }

// A scaling coefficient with six digits after the point ("0.100000").
std::string coefficient(double value) {
    // The text is what gets stored and later checked, so the format is as fixed as the number: 0.1
    // printed with three digits would be "0.100", which is not the stored "0.100000".
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// The group that marks a database as locked: LDB_KEY_CONS_DA_INTERVAL, one of its entries, is the
// key that tells a first start from a later one. No path adds this group afterwards, so an entry
// appended here is also demanded of databases that were locked without it. Literals such as "2048"
// do not follow a Block constant and have to be edited by hand.
std::vector<LockedValue> baseGroup() {
    return {
        {LDB_KEY_CONS_REQ_CONF, decimal(Block::REQUIRED_CONFIRMATIONS)},
        {LDB_KEY_CONS_CB_MAT, decimal(Block::COINBASE_MATURITY)},
        {LDB_KEY_CONS_ONE_ORV, decimal(Block::ONE_ORV)},
        {LDB_KEY_CONS_TBT_SEC, decimal(Block::TARGET_BLOCK_TIME_SECONDS)},
        {LDB_KEY_CONS_BLOCKS_YR, decimal(Block::BLOCKS_PER_YEAR)},
        {LDB_KEY_CONS_HALVING, decimal(Block::HALVING_INTERVAL_BLOCKS)},
        {LDB_KEY_CONS_INIT_REWARD, decimal(Block::INITIAL_BLOCK_REWARD)},
        {LDB_KEY_CONS_SUBSIDY_FIRST_HEIGHT, "1"},
        {LDB_KEY_CONS_DA_INTERVAL, decimal(Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS)},
        {LDB_KEY_CONS_POWORV_BASE_RAM_MB, "2048"},
        {LDB_KEY_CONS_POWORV_BASE_RAM_STEPS, "1024"},
        {LDB_KEY_CONS_POWORV_MINER_MESSAJE, "64"},
        {LDB_KEY_CONS_POWORV_RAM_COEFF, coefficient(0.1)},
        {LDB_KEY_CONS_POWORV_STEPS_COEFF, coefficient(0.1)},
        {LDB_KEY_CONS_MAX_HASH_LEN, decimal(Block::HARDCORE_MAX_HASH_STR_LEN)},
        {LDB_KEY_CONS_MAX_MERKLE_LEN, decimal(Block::HARDCORE_MAX_MERKLE_STR_LEN)},
        {LDB_KEY_CONS_MAX_BLOCK_DATA, decimal(Block::HARDCORE_MAX_BLOCK_DATA_LEN)},
        {LDB_KEY_CONS_MAX_TX_COUNT, decimal(Block::HARDCORE_MAX_TX_COUNT)},
        {LDB_KEY_CONS_HARDCORE_BITS, decimal(Block::HARDCORE_BITS)},
        {LDB_KEY_CONS_HARDCORE_TIMESTAMP, decimal(ChainIdentity::GENESIS_TIMESTAMP)},
        {LDB_KEY_CONS_HARDCORE_NONCE, std::to_string(ChainIdentity::GENESIS_NONCE)},
        {LDB_KEY_CONS_HARDCORE_VERSION, kBlockVersion},
        {LDB_KEY_CONS_HARDCORE_HASH_POWORV, std::string(ChainIdentity::GENESIS_POW_COMMITMENT)},
    };
}

// LDB_KEY_CONS_PROTECTION_ACTIVATION stands for the whole group: when it is present the entries
// are compared, when it reads empty all of them are added. An entry appended here later is not
// added to a database that already holds that key.
std::vector<LockedValue> protectionGroup() {
    return {
        {LDB_KEY_CONS_PROTECTION_ACTIVATION, decimal(Block::HARDCORE_PROTECTION_ACTIVATION_HEIGHT)},
        {LDB_KEY_CONS_MIN_HEIGHT_PERCENT, "0"},
        {LDB_KEY_CONS_MAX_TIME_BEHIND, decimal(Block::HARDCORE_MAX_TIME_BEHIND_SECONDS)},
        {LDB_KEY_CONS_CHECKPOINT_COUNT, decimal(Block::RAM_CHECKPOINT_COUNT)},
        {LDB_KEY_CONS_MAX_HEIGHT_DIFF, decimal(Block::HARDCORE_MAX_HEIGHT_DIFFERENCE)},
        {LDB_KEY_CONS_MAX_REORG_BLOCKS, decimal(Block::HARDCORE_MAX_REORG_BLOCKS)},
        {LDB_KEY_CONS_HARDCORE_AI_ACTIVATION, "200"},
        {LDB_KEY_CONS_IMMUTABLE_DEPTH, decimal(Block::HARDCORE_IMMUTABLE_DEPTH)},
        {LDB_KEY_CONS_MAX_BLOCK_TIME_GAP, decimal(Block::HARDCORE_MAX_BLOCK_TIME_GAP)},
        {LDB_KEY_CONS_MAJOR_FORK_MAX_PERCENT, "0"},
        {LDB_KEY_CONS_MAJOR_FORK_CONFIRMATIONS, decimal(Block::HARDCORE_MAJOR_FORK_CONFIRMATIONS)},
        {LDB_KEY_CONS_MIN_PEER_CONSENSUS, decimal(Block::HARDCORE_MIN_PEER_CONSENSUS)},
        {LDB_KEY_CONS_PEER_AGREEMENT_THRESHOLD, "0"},
    };
}

// LDB_KEY_CONS_MAX_SUPPLY is this group's presence key, in the same way as the activation height
// is for protectionGroup. The consensus hash listed here is the compiled-in expected text; the one
// computed at start-up is stored separately under LDB_KEY_CONSENSUS_HASH.
std::vector<LockedValue> additionalGroup() {
    return {
        {LDB_KEY_CONS_MAX_SUPPLY, decimal(Block::MAX_SUPPLY)},
        {LDB_KEY_CONS_EXPECTED_CONSENSUS_HASH, std::string(ChainIdentity::EXPECTED_CONSENSUS_HASH)},
        {LDB_KEY_CONS_HARDCORE_MESSAGE, Genesis::GENESIS_DATA},
        {LDB_KEY_CONS_HARDCORE_PREVIOUS_HASH, Block::HARDCORE_PREVIOUS_HASH},
        {LDB_KEY_CONS_MIN_OUTPUT_DUST, decimal(Block::MIN_OUTPUT_DUST)},
        {LDB_KEY_CONS_MIN_TX_FEE_PER_KB, decimal(Block::MIN_TX_FEE_PER_KB)},
        {LDB_KEY_CONS_MAX_MEMPOOL_TXS, decimal(Block::MAX_MEMPOOL_TXS)},
        {LDB_KEY_CONS_MEMPOOL_RETENTION_SECONDS, decimal(Block::MEMPOOL_RETENTION_SECONDS)},
        {LDB_KEY_CONS_MAX_MEMPOOL_AGE_SECONDS, decimal(Block::MAX_MEMPOOL_AGE_SECONDS)},
        // The transaction limits may be raised by a later release without a new chain.
        {LDB_KEY_CONS_MAX_TX_SIZE, decimal(Block::MAX_TX_SIZE), false},
        {LDB_KEY_CONS_MAX_TX_INPUTS, decimal(Transaction::HARDCORE_MAX_TX_INPUTS), false},
        {LDB_KEY_CONS_MAX_TX_OUTPUTS, decimal(Transaction::HARDCORE_MAX_TX_OUTPUTS), false},
        {LDB_KEY_CONS_MAX_PQ_SIGNATURE_LEN, decimal(Transaction::HARDCORE_MAX_PQ_SIG_LEN)},
        {LDB_KEY_CONS_MAX_PQ_PUBKEY_LEN, decimal(Transaction::HARDCORE_MAX_PQ_PUBKEY_LEN)},
        {LDB_KEY_CONS_MAX_COMMITMENT_LEN, decimal(Block::HARDCORE_MAX_COMMITMENT_LEN)},
        {LDB_KEY_CONS_MAX_TXID_LEN, decimal(Transaction::HARDCORE_MAX_TXID_LEN)},
        {LDB_KEY_CONS_MAX_ADDRESS_LEN, decimal(Transaction::HARDCORE_MAX_ADDRESS_LEN)},
        {LDB_KEY_CONS_MAX_ECDSA_SIGNATURE_LEN, decimal(Transaction::HARDCORE_MAX_ECDSA_SIG_LEN)},
        {LDB_KEY_CONS_MAX_ECDSA_PUBKEY_LEN, decimal(Transaction::HARDCORE_MAX_HYBRID_KEY_LEN)},
    };
}

// Ignores the compared flag, so entries that later starts skip are still recorded. It only fills
// the batch; nothing reaches the store until the caller writes it.
void putAll(StoreBatch& batch, const std::vector<LockedValue>& group) {
    for (const LockedValue& entry : group) batch.put(entry.key, entry.value);
}

// ---- Framed reports ---------------------------------------------------------

constexpr size_t kInnerWidth = 70;  // between "│ " and " │"

// Repeats a string rather than a char because the frame glyphs take several bytes in UTF-8, which
// the fill constructor of std::string cannot repeat.
std::string run(const char* piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Columns a text takes on a terminal: one per code point, two for the cross mark.
size_t columns(const std::string& text) {
    size_t count = 0;
    for (const unsigned char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for
        // them. Counting the other bytes counts one per code point: the three bytes of "─" add 1.
        if ((c & 0xC0) != 0x80) ++count;
    }
    // Adds one column in total, however many cross marks the text holds; the titles built by
    // Report carry one.
    if (text.find("\u274C") != std::string::npos) ++count;
    return count;
}

// Pads by terminal columns, not bytes, or the right border would shift. A cross mark, a space and
// "A" are 5 bytes but 4 columns, so a width of 70 needs 66 spaces. Text that is already too wide
// is returned whole, never cut.
std::string padTo(const std::string& text, size_t width) {
    const size_t used = columns(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

// Builds one report: the title, a separator, then framed or bare lines.
class Report {
public:
    // The horizontal rule is two longer than kInnerWidth because framed lines have a space on each
    // side of their text: 70 + 2 = 72 glyphs between the corners.
    explicit Report(const std::string& title) {
        out_ << "\n┌" << run("─", kInnerWidth + 2) << "┐\n";
        framed("\u274C " + title);
        out_ << "├" << run("─", kInnerWidth + 2) << "┤\n";
    }
    // Returns the report itself so that calls can be chained on a temporary, which lives until the
    // end of the full expression and so through the closing write. An empty text gives a blank
    // line with both borders.
    Report& framed(const std::string& text) {
        out_ << "│ " << padTo(text, kInnerWidth) << " │\n";
        return *this;
    }
    // Adds neither padding nor borders, so a long text cannot push a right border out of line.
    Report& bare(const std::string& text) {
        out_ << text << '\n';
        return *this;
    }
    // Writes the report to stderr, with an empty line after it unless told otherwise.
    void write(bool trailingEmptyLine = true) {
        // The bottom border is appended here, so write has to be the last call on a report and be
        // made once; a second call would print the whole text again with another border.
        out_ << "└" << run("─", kInnerWidth + 2) << "┘\n";
        if (trailingEmptyLine) out_ << '\n';
        std::cerr << out_.str() << std::flush;
    }

private:
    // Collects the entire report so that it goes to stderr as one string instead of line by line.
    std::ostringstream out_;
};

// The stored text is padded to 48 columns after an 18-column label, 66 in all, which fits the 70
// of the frame; above 52 columns it would push the border out. The exception ends the start with
// the database unchanged.
[[noreturn]] void refuseChainId(const std::string& stored) {
    Report("FATAL: WRONG BLOCKCHAIN - CHAIN ID MISMATCH")
        .framed("This database belongs to a DIFFERENT blockchain/consensus!")
        .framed("")
        .bare(std::string("Expected chain: ") + kChainId)
        .framed("Database Chain:   " + padTo(stored, 48))
        .framed("")
        .framed("This is likely an OLD database created with SHA2 algorithm.")
        .framed("You CANNOT use old SHA2 blockchain data with new PoWOrV client!")
        .framed("")
        .framed("SOLUTION: Delete the 'leveldb' folder and resync from network.")
        .write();
    throw std::runtime_error("CHAIN ID MISMATCH: Wrong blockchain database");
}

// Reached only once the chain id has matched. A database that has the id but no algorithm also
// ends here, since the empty text differs from kPowAlgorithm.
[[noreturn]] void refusePowAlgorithm(const std::string& stored) {
    Report("FATAL: WRONG PoW ALGORITHM - THIS IS A SHA2 DATABASE!")
        .bare(std::string("Required PoW: ") + kPowAlgorithm)
        .framed("Database PoW:     " + padTo(stored, 48))
        .framed("")
        .framed("You are trying to use a SHA2 blockchain with a PoWOrV client!")
        .framed("This is BLOCKED to prevent consensus bypass and ASIC attacks.")
        .framed("")
        .framed("SOLUTION: Delete the 'leveldb' folder and start fresh.")
        .write();
    throw std::runtime_error("POW ALGORITHM MISMATCH: This is a SHA2 blockchain, not PoWOrV");
}

// The last of the three identity refusals: chain id and algorithm have both matched by then, so
// the genesis hash alone is at fault.
[[noreturn]] void refuseGenesisHash() {
    Report("FATAL: ORVANE HASH MISMATCH - DIFFERENT BLOCKCHAIN!")
        .framed("This database has a DIFFERENT ORVANE block!")
        .framed("You are on a FORK or using wrong blockchain data.")
        .write(false);
    throw std::runtime_error("ORVANE HASH MISMATCH: Wrong blockchain");
}

// Both hashes are cut to 40 characters to fit: 26 columns of label plus 40 make 66 of 70. Taking
// substr from position 0 does not throw on a shorter or empty text. Two hashes that differ only
// after character 40 would print alike.
[[noreturn]] void refuseConsensusHash(const std::string& stored, const std::string& computed) {
    Report("FATAL: CONSENSUS HASH MISMATCH - Block WAS MODIFIED!")
        .framed("Someone changed consensus parameters in Block!")
        .framed("")
        .framed("This means:")
        .framed("- Block constants (halving, difficulty, PoWOrV params) were changed")
        .framed("- This creates an INCOMPATIBLE fork from the existing blockchain")
        .framed("- You CANNOT use this modified client with existing database")
        .framed("")
        .framed("Database consensus hash:  " + padTo(stored.substr(0, 40), 40))
        .framed("Current code hash:        " + padTo(computed.substr(0, 40), 40))
        .framed("")
        .framed("SOLUTIONS:")
        .framed("1. REVERT Block to original values and recompile")
        .framed("2. DELETE database and start a NEW blockchain with new parameters")
        .framed("3. If intentional fork: use DIFFERENT folder/port/network")
        .write();
    throw std::runtime_error("CONSENSUS HASH MISMATCH: Block parameters were modified");
}

// Adds a group an older database lacks. A failed write is reported and the
// start goes on: the group stays missing, so the next start adds it again.
void addMissingGroup(ChainStore& store, const std::vector<LockedValue>& group, const char* adding,
                     const char* added, const char* failed) {
    // The group goes into a single batch together with its presence key, so the key is not written
    // ahead of the entries it stands for.
    std::cerr << adding << '\n';
    StoreBatch batch;
    putAll(batch, group);
    const StoreStatus status = store.write(batch);
    if (status.ok) {
        std::cerr << added << '\n';
    } else {
        std::cerr << failed << status.text << '\n';
    }
}

}  // namespace

// Needs an open store and a latestBlock that already reflects the stored tip, because an index
// below 0 is taken to mean an empty chain when the identity is missing. Refusals and failed
// identity writes leave by exception; a failed addition to an older database is only reported.
void Node::lockConsensusParameters() {
    ChainStore& store = *db;
    // Checks a group entry by entry in listed order, passing over those whose compared flag is
    // false.
    const auto require = [&](const std::vector<LockedValue>& group) {
        for (const LockedValue& entry : group) {
            if (entry.compared) ConsensusChecks::requireDbValue(store, dbPath, entry.key, entry.value);
        }
    };
    const std::string consensusHash = Block::calculateConsensusHash();

    // An empty answer counts as "never locked". The key belongs to baseGroup and is written in the
    // same batch as everything else, so finding it means that batch was stored.
    if (ConsensusChecks::dbGet(store, LDB_KEY_CONS_DA_INTERVAL).empty()) {
        std::cerr << "[CONSENSUS LOCK] First initialization - locking hardcore parameters to DB...\n";
        StoreBatch batch;
        putAll(batch, baseGroup());
        // The ChainGuard activation leads its group in the first batch.
        std::vector<LockedValue> protection = protectionGroup();
        // Two passes over the same group: this one picks the single activation entry, the next one
        // the other twelve, so each goes into the batch once.
        for (const LockedValue& entry : protection) {
            if (entry.key == LDB_KEY_CONS_HARDCORE_AI_ACTIVATION) batch.put(entry.key, entry.value);
        }
        for (const LockedValue& entry : protection) {
            if (entry.key != LDB_KEY_CONS_HARDCORE_AI_ACTIVATION) batch.put(entry.key, entry.value);
        }
        putAll(batch, additionalGroup());
        char checksum[16];
        // An unsigned of 32 bits gives at most 8 hex digits and the terminator, well within 16
        // bytes. Leading zeros are dropped: 255 is stored as "ff".
        std::snprintf(checksum, sizeof checksum, "%x", static_cast<unsigned>(calculateConsensusChecksum()));
        batch.put(LDB_KEY_CONSENSUS_CHECKSUM, checksum);
        batch.put(LDB_KEY_CONSENSUS_VERSION, getConsensusVersion());
        batch.put(LDB_KEY_CHAIN_ID, kChainId);
        batch.put(LDB_KEY_POW_ALGORITHM, kPowAlgorithm);
        batch.put(LDB_KEY_ORVANE_HASH, Block::HARDCORE_HASH);
        batch.put(LDB_KEY_BLOCK_VERSION, kBlockVersion);
        // Kept in the same batch so that the next start finds a hash to compare and does not take
        // this database for an old one that lacks it.
        batch.put(LDB_KEY_CONSENSUS_HASH, consensusHash);

        std::cerr << "[CHAIN IDENTITY] Database locked to: " << kChainId << '\n'
                  << "[CHAIN IDENTITY] PoW Algorithm: " << kPowAlgorithm << " (ONLY)\n"
                  << "[CHAIN IDENTITY] Orvane: " << std::string(Block::HARDCORE_HASH).substr(0, 16) << "...\n"
                  << "[CHAIN IDENTITY] Block Version: " << kBlockVersion << " (PoWOrV mandatory)\n"
                  << "[CONSENSUS HASH] " << consensusHash << '\n';
        // A failure here is fatal, unlike one in addMissingGroup: going on would let the chain
        // grow in a database that is bound to no constants.
        const StoreStatus status = store.write(batch);
        if (!status.ok) {
            std::cerr << "[FATAL] Failed to write consensus lock: " << status.text << '\n';
            throw std::runtime_error("Failed to write consensus parameters to DB");
        }
        std::cerr << "[CONSENSUS LOCK] Database locked to hardcore consensus parameters\n"
                  << "[PROTECTED] DIFFICULTY_ADJUSTMENT_INTERVAL = " << Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS
                  << " blocks\n"
                  << "[PROTECTED] HALVING_INTERVAL = " << Block::HALVING_INTERVAL_BLOCKS << " blocks\n"
                  << "[PROTECTED] All consensus parameters are now IMMUTABLE\n";
    } else {
        std::cerr << "[CONSENSUS LOCK] Verifying hardcore parameters match DB...\n";
        const std::string storedConsensusHash = ConsensusChecks::dbGet(store, LDB_KEY_CONSENSUS_HASH);
        // Constants are compared one by one before the hash over them is judged at the end, so a
        // changed value is refused at its own key rather than as a bare hash mismatch.
        require(baseGroup());

        if (!ConsensusChecks::dbGet(store, LDB_KEY_CONS_PROTECTION_ACTIVATION).empty()) {
            require(protectionGroup());
        } else {
            // The values come from this program and are not compared with anything on this start;
            // from the next start on they bind like the rest.
            addMissingGroup(store, protectionGroup(), "[CONSENSUS LOCK] Adding protection parameters to DB...",
                            "[CONSENSUS LOCK] Protection parameters added to existing DB",
                            "[CONSENSUS LOCK] Could not add protection parameters; will retry at next start: ");
        }
        if (!ConsensusChecks::dbGet(store, LDB_KEY_CONS_MAX_SUPPLY).empty()) {
            require(additionalGroup());
        } else {
            addMissingGroup(store, additionalGroup(), "[CONSENSUS LOCK] Adding additional constants to DB...",
                            "[CONSENSUS LOCK] Additional constants added to existing DB",
                            "[CONSENSUS LOCK] Could not add additional constants; will retry at next start: ");
        }

        // The identity is read after the constants were checked. An empty chain id decides the
        // branch below; the other two are used only when the id is present.
        const std::string chainId = ConsensusChecks::dbGet(store, LDB_KEY_CHAIN_ID);
        const std::string powAlgorithm = ConsensusChecks::dbGet(store, LDB_KEY_POW_ALGORITHM);
        const std::string genesisHash = ConsensusChecks::dbGet(store, LDB_KEY_ORVANE_HASH);
        if (!chainId.empty()) {
            if (chainId != kChainId) refuseChainId(chainId);
            if (powAlgorithm != kPowAlgorithm) refusePowAlgorithm(powAlgorithm);
            if (genesisHash != Block::HARDCORE_HASH) refuseGenesisHash();
            std::cerr << "[CHAIN IDENTITY] [OK] Verified: " << kChainId << '\n'
                      << "[CHAIN IDENTITY] [OK] PoW Algorithm: POWORV (anti-ASIC protected)\n";
        } else {
            bool emptyChain = false;
            {
                // The lock covers just the look at the tip and is released before the store is
                // written.
                const std::lock_guard<std::recursive_mutex> lock(chainMutex);
                emptyChain = latestBlock.index < 0;
            }
            // Blocks without a stored identity could come from another chain; writing this
            // program's identity over them would make later starts accept them as its own.
            if (!emptyChain) throw std::runtime_error("CHAIN ID MISSING: refusing to relabel an existing blockchain");
            std::cerr << "[CHAIN IDENTITY] Empty database - writing network identity...\n";
            StoreBatch identity;
            identity.put(LDB_KEY_CHAIN_ID, kChainId);
            identity.put(LDB_KEY_POW_ALGORITHM, kPowAlgorithm);
            identity.put(LDB_KEY_ORVANE_HASH, Block::HARDCORE_HASH);
            identity.put(LDB_KEY_BLOCK_VERSION, kBlockVersion);
            const StoreStatus status = store.write(identity);
            // This has to stop the start: if blocks were added while the identity was still
            // missing, the next start would refuse the database as an unlabelled chain.
            if (!status.ok) throw std::runtime_error("Failed to persist chain identity: " + status.text);
            std::cerr << "[CHAIN IDENTITY] [OK] Network identity stored\n";
        }

        if (!storedConsensusHash.empty()) {
            if (storedConsensusHash != consensusHash) refuseConsensusHash(storedConsensusHash, consensusHash);
            std::cerr << "[CONSENSUS HASH] [OK] Verified: All Block parameters match database\n";
        } else {
            std::cerr << "[CONSENSUS HASH] [!] Old database - storing consensus hash...\n";
            // A failure is tolerated because the constants have already been checked or added one
            // by one; while the key stays empty, each later start comes back to this branch.
            const StoreStatus status = store.put(LDB_KEY_CONSENSUS_HASH, consensusHash);
            if (status.ok) {
                std::cerr << "[CONSENSUS HASH] Stored: " << consensusHash << '\n';
            } else {
                std::cerr << "[CONSENSUS HASH] Could not store the consensus hash; will retry at next start: "
                          << status.text << '\n';
            }
        }
    }
    std::cerr << "[CONSENSUS LOCK] All hardcore parameters match DB - consensus verified\n";
}
