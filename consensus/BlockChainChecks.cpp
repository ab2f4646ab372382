// The rules a block must pass before anything else is checked: its link
// fields, its distance into the future, and the hard checkpoint of block 0.
// Each writes one "[BLOCK ...]" line on stderr with its verdict.
#include <ctime>
#include <iostream>
#include <locale>

#include <boost/format.hpp>

#include "consensus/Block.h"
#include "consensus/BlockBoostUtils.h"
#include "consensus/BlockHex.h"

namespace {

// Boost.Format in the classic locale: numbers never grouped.
boost::format message(const char* format) { return boost::format(format, std::locale::classic()); }

// Returns false in every case, so a check can log and fail in one return statement. The format
// must already hold all its arguments, because str() throws when one is missing.
bool refuse(const char* code, const boost::format& text) {
    std::cerr << BlockBoostUtils::formatError(code, text.str()) << '\n';
    return false;
}

// |a - b| without overflow for any two 64-bit values.
uint64_t distance(int64_t a, int64_t b) {
    // The casts come before the subtraction because unsigned arithmetic wraps where signed
    // arithmetic would overflow. For the largest and the smallest int64_t the result is 2^64 - 1,
    // which no signed 64-bit type can hold.
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

// Judges only the text of the two hashes: block 0 must match the fixed pair exactly, and every
// other height needs two 64-character lowercase hex texts. It does not look up whether the parent
// exists. A pass writes no line.
bool Block::hasValidChainConnection(const std::string& blockHash, const std::string& parentHash, int32_t height) {
    if (height == 0) {
        if (blockHash != HARDCORE_HASH) {
            return refuse("HARDCORE_ORVANE_BLOCK_HASH", message("Orvane Block 0 hash mismatch. Expected: %1%, Got: %2%") %
                                                            HARDCORE_HASH % blockHash);
        }
        if (parentHash != HARDCORE_PREVIOUS_HASH) {
            return refuse("HARDCORE_ORVANE_BLOCK_PREV",
                          message("Orvane Block 0 previous hash mismatch. Expected: %1%, Got: %2%") %
                              HARDCORE_PREVIOUS_HASH % parentHash);
        }
        return true;
    }
    if (blockHash.empty() || parentHash.empty()) {
        return refuse("HARDCORE_CHAIN_CONNECTION", message("Block %1% has empty hash or previous hash") % height);
    }
    if (BlockHex::isCanonicalLowerHex(blockHash, 64) && BlockHex::isCanonicalLowerHex(parentHash, 64)) return true;
    // Reached for wrong characters as well as wrong lengths, so both lengths in the line can read
    // 64.
    return refuse("HARDCORE_HASH_LENGTH", message("Block %1% has invalid hash length. Hash: %2% chars, PrevHash: %3% chars") %
                                              height % blockHash.size() % parentHash.size());
}

// Bounds only the future; a block exactly at the maximum gap still passes. The verdict depends on
// this machine's clock, so a block refused now can pass later. A negative height fails without a
// line.
bool Block::isAllowedFork(int32_t height, int64_t blockTime) {
    if (height < 0) return false;
    int64_t ahead = 0;
    // A difference that does not fit lies far in the past, which this rule accepts.
    if (__builtin_sub_overflow(blockTime, static_cast<int64_t>(std::time(nullptr)), &ahead)) return true;
    if (ahead <= HARDCORE_MAX_BLOCK_TIME_GAP) return true;
    return refuse("HARDCORE_TIME_CHECK", message("Block %1% timestamp too far in future: %2% seconds ahead (max: %3%)") %
                                             height % ahead % HARDCORE_MAX_BLOCK_TIME_GAP);
}

// A height without a checkpoint passes silently. The loop goes on after a match, so if several
// entries had the same height, the block would have to satisfy each of them.
bool Block::isValidAgainstCheckpoints(int32_t height, const std::string& blockHash, int64_t blockTime) {
    for (const HardcoreCheckpoint& checkpoint : HARDCORE_CHECKPOINTS) {
        if (height != checkpoint.height) continue;
        if (blockHash != checkpoint.hash) {
            return refuse("HARDCORE_CHECKPOINT_VIOLATION",
                          message("Block %1% violates hardcore checkpoint! Expected hash: %2%, Got: %3%") % height %
                              checkpoint.hash % blockHash);
        }
        // Measured in both directions: a block too far before the checkpoint fails just like one
        // too far after it.
        const uint64_t difference = distance(blockTime, checkpoint.timestamp);
        if (difference > static_cast<uint64_t>(HARDCORE_MAX_BLOCK_TIME_GAP)) {
            return refuse("HARDCORE_CHECKPOINT_TIME",
                          message("Block %1% timestamp too different from checkpoint (%2% seconds diff)") % height %
                              difference);
        }
        std::cerr << BlockBoostUtils::formatInfo(
                         "HARDCORE_CHECKPOINT_VALID",
                         (message("Block %1% successfully validated against hardcore checkpoint") % height).str())
                  << '\n';
    }
    return true;
}
