/*
 * Ties a database to the consensus constants it was created with and works out the supply those
 * constants allow. One part strings the constants into a single locale-independent text; another
 * reads a stored value, compares it byte for byte with an expected one and, on a difference,
 * prints a framed report and throws. The supply sum stands apart and touches no store. Nothing
 * here writes to the store or keeps state between calls.
 */
#include "chain/validation/ConsensusChecks.h"

#include <algorithm>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "consensus/Block.h"
#include "consensus/ChainIdentity.h"
#include "consensus/Transaction.h"

namespace ConsensusChecks {
namespace {

// Inner width of the mismatch frame, wide enough for the path row.
constexpr size_t kFrameWidth = 74;

// The count is in pieces, not bytes: a border of 74 box glyphs at three UTF-8 bytes each takes 222
// bytes, which the reserve allows for.
std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Width is counted in bytes, so columns line up for ASCII text only. Text already at the width
// returns early, which also keeps the unsigned subtraction from wrapping.
std::string padRight(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// One framed row; a value longer than the frame pushes the right border out
// rather than being cut, so the whole value is always shown.
std::string frameRow(const std::string& text) { return "\u2551 " + padRight(text, kFrameWidth - 2) + " \u2551"; }

// Writes each value with the stream's default formatting, nothing between them.
class ChecksumText {
public:
    // A global locale with digit grouping could write 1000 as 1,000 and so change the text for
    // unchanged constants; the classic locale rules that out.
    ChecksumText() { out_.imbue(std::locale::classic()); }

    // The fold writes the arguments strictly left to right, so their order is part of the result.
    template <typename... Values>
    ChecksumText& add(const Values&... values) {
        ((out_ << values), ...);
        return *this;
    }
    [[nodiscard]] std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

}  // namespace

// A missing key, a failed read and a store that throws all come back as an empty string, the same
// as a stored empty value.
std::string dbGet(const ChainStore& store, const std::string& key) {
    std::string value;
    try {
        if (!store.get(key, value).ok) return {};
    } catch (const std::exception&) {
        return {};
    }
    return value;
}

void requireDbValue(const ChainStore& store, const std::string& dbPath, const std::string& key,
                    const std::string& expected) {
    // An absent or unreadable value reads as empty, so it counts as a mismatch unless the expected
    // value is empty too.
    const std::string stored = dbGet(store, key);
    if (stored == expected) return;

    const std::string border = repeat("\u2550", kFrameWidth);
    std::ostringstream report;
    report << '\n'
           << "\u2554" << border << "\u2557\n"
           << frameRow("[X] FATAL: CONSENSUS MISMATCH - DATABASE LOCKED") << '\n'
           << "\u2560" << border << "\u2563\n"
           << frameRow("This blockchain was created with DIFFERENT consensus parameters.") << '\n'
           << frameRow("You CANNOT modify Block constants and use the existing database.") << '\n'
           << frameRow("") << '\n'
           << frameRow("Parameter:         " + padRight(key, 48)) << '\n'
           << frameRow("DB Value:          " + padRight(stored, 48)) << '\n'
           << frameRow("Current Code:      " + padRight(expected, 48)) << '\n'
           << frameRow("") << '\n'
           << frameRow("SOLUTION:") << '\n'
           << frameRow("1. DELETE blockchain data folder and start fresh, OR") << '\n'
           << frameRow("2. REVERT Block to original parameters and recompile") << '\n'
           << frameRow("") << '\n'
           << frameRow("DB Path: " + padRight(dbPath, 62)) << '\n'
           << "\u255a" << border << "\u255d\n"
           << '\n';
    // The report goes out before the throw, so the operator sees both values even where the
    // exception's shorter message is all a caller shows.
    std::cerr << report.str() << std::flush;
    throw std::runtime_error("CONSENSUS MISMATCH: Cannot use DB created with different Block parameters");
}

// Any change to a value, a literal or the order of the calls gives a different text, and an exact
// comparison with an earlier one then fails.
std::string consensusChecksumText() {
    // Constants the block model does not name; their values are part of the
    // chain's identity and change only with it.
    constexpr int32_t kSubsidyFirstHeight = 1;
    constexpr int32_t kChainGuardActivation = 200;
    constexpr int32_t kPqActivationHeight = 0;
    // With default stream formatting a double of 0.0 is written as a bare 0, just like an integer
    // zero.
    constexpr double kMinHeightPercent = 0.0;
    constexpr double kMajorForkMaxPercent = 0.0;
    constexpr double kPeerAgreementThreshold = 0.0;
    constexpr int32_t kBlockVersion = 1;

    ChecksumText text;
    text.add(Block::REQUIRED_CONFIRMATIONS, Block::COINBASE_MATURITY, Block::ONE_ORV, Block::TARGET_BLOCK_TIME_SECONDS,
             Block::BLOCKS_PER_YEAR, Block::HALVING_INTERVAL_BLOCKS, Block::INITIAL_BLOCK_REWARD, kSubsidyFirstHeight,
             Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS);
    text.add("SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1");
    text.add(kChainGuardActivation, kPqActivationHeight, Block::RAM_CHECKPOINT_COUNT, Block::MIN_OUTPUT_DUST,
             Block::MIN_TX_FEE_PER_KB, Block::MAX_MEMPOOL_TXS, Block::MEMPOOL_RETENTION_SECONDS,
             Block::MAX_MEMPOOL_AGE_SECONDS, Block::HARDCORE_MAX_TX_COUNT, Block::MAX_TX_SIZE,
             Transaction::HARDCORE_MAX_TX_INPUTS, Transaction::HARDCORE_MAX_TX_OUTPUTS,
             Transaction::HARDCORE_MAX_PQ_SIG_LEN, Transaction::HARDCORE_MAX_PQ_PUBKEY_LEN,
             Block::HARDCORE_MAX_COMMITMENT_LEN, Transaction::HARDCORE_MAX_TXID_LEN,
             Transaction::HARDCORE_MAX_ADDRESS_LEN, Transaction::HARDCORE_MAX_ECDSA_SIG_LEN,
             Transaction::HARDCORE_MAX_HYBRID_KEY_LEN);
    text.add(Block::HARDCORE_PROTECTION_ACTIVATION_HEIGHT, kMinHeightPercent, Block::HARDCORE_MAX_TIME_BEHIND_SECONDS,
             Block::HARDCORE_MAX_HEIGHT_DIFFERENCE, Block::HARDCORE_MAX_REORG_BLOCKS, Block::HARDCORE_IMMUTABLE_DEPTH,
             Block::HARDCORE_MAX_BLOCK_TIME_GAP, kMajorForkMaxPercent, Block::HARDCORE_MAJOR_FORK_CONFIRMATIONS,
             Block::HARDCORE_MIN_PEER_CONSENSUS, kPeerAgreementThreshold);
    text.add("ORVANE-POWORV-V1", "POWORV-CUMULATIVE-WORK-V1", "POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK",
             Transaction::SIGNING_DOMAIN_TAG, Transaction::TXID_DOMAIN_TAG,
             "ECDSA-SECP256K1-COMPRESSED-33-SPHINCS-SHAKE256F-64");
    text.add(Block::HARDCORE_BITS, ChainIdentity::GENESIS_TIMESTAMP, ChainIdentity::GENESIS_NONCE, kBlockVersion);
    text.add(ChainIdentity::GENESIS_POW_COMMITMENT);
    return text.str();
}

// Adds one full interval per reward level, halving with a shift that drops the remainder. With a
// reward of 5 and an interval of 10 the levels are 5, 2 and 1, giving 50 + 20 + 10 = 80, before
// the cap at MAX_SUPPLY.
int64_t theoreticalMaxSupply() {
    constexpr int64_t kRunawayTotal = 1000000000000000000;  // 10^18
    constexpr int kMaxHalvings = 64;
    int64_t reward = Block::INITIAL_BLOCK_REWARD;
    int64_t total = 0;
    for (int halvings = 0;; ++halvings) {
        total += reward * Block::HALVING_INTERVAL_BLOCKS;
        if (total > kRunawayTotal) {
            std::cerr << "[CONSENSUS] Max supply calculation overflow or unreasonable result\n";
            // The loop carries on from here; later terms only add to the total, so the final
            // minimum still yields MAX_SUPPLY.
            total = Block::MAX_SUPPLY;
        }
        // Tested after the addition, so the interval that pays a reward of 1 is still counted
        // before the loop ends.
        if (reward < 2 || halvings >= kMaxHalvings) break;
        reward >>= 1;
    }
    return std::min(total, Block::MAX_SUPPLY);
}

}  // namespace ConsensusChecks
