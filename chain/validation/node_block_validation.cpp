// Node::isBlockValid, the one consensus judgement of a block: its header
// against its parent (link, difficulty, profile, time, size), its proof of
// work, then its transactions applied to the caller's working UTXO view, and
// last the root of that view against the block's stateRoot. The checks run
// from cheap to expensive so a forged header never costs a PoWOrV hash or a
// signature check. Takes no lock: callers hold chainMutex (and utxoMutex when
// the view is over the active set).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "chain/validation/BlockValidationRules.h"
#include "chain/ChainClock.h"
#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"
#include "pow/scaling_rules.h"

namespace {

using BlockRules::kGenesisBits;
using ChainHelpers::bitsToTargetBytes;
using ChainHelpers::hexToBytes;
using ChainHelpers::medianTimePast;
using ChainHelpers::targetToBits;

// One line of the validation report on stderr.
void writeLine(const std::string& line) { std::cerr << line << '\n'; }

// Digits only, without a prefix or leading zeros: 255 gives "ff". The callers write the "0x"
// themselves.
std::string lowerHex(uint32_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Both memory figures are computed from block.bits, so a header cannot pick its own: for given
// bits exactly one vramMB and one ramWalkSteps pass. The genesis path and the normal path both ask
// this before calculateHashPoWOrV, so a wrong profile is refused before the expensive hash starts.
bool hasConsensusProfile(const Block& block) {
    return block.vramMB == OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING) &&
           block.ramWalkSteps == OrvanePoWOrV::ramWalkSteps(block.bits, Block::HARDCORE_POWORV_SCALING);
}

// The checks of one call, in the order they run. Each returns false after
// writing its refusal; the working view is changed only by the transaction
// stage.
class BlockValidation {
public:
    // Keeps references and pointers and copies neither block nor view, so the arguments must
    // outlive the object. isBlockValid meets this with a temporary that lives for one run() call.
    BlockValidation(const Node& node, const Block& block, const Block& previous, UtxoOverlay& utxo,
                    std::string* failedTxId, const std::map<int, Block>* historyOverrides)
        : node_(node),
          block_(block),
          previous_(previous),
          utxo_(utxo),
          failedTxId_(failedTxId),
          historyOverrides_(historyOverrides) {}

    // The first stage that refuses ends the run. A caller can see three outcomes: true, false with
    // a report written, or an exception when the store cannot be read or the encoder rejects the
    // block. An exception is not a verdict on the block.
    bool run() {
        OrvaneNodeBoost::logWithTimestamp("DEBUG", "Starting validation for Block #" + std::to_string(block_.index) +
                                                       " (hash: " + block_.hash.substr(0, 12) + "...)");
        // Block 0 has no parent to be judged against, so it is compared byte for byte with the
        // block the node builds itself. A difference in one encoded field is enough to refuse it.
        if (block_.index == 0 && block_.toRawData() != node_.createAlphaBlock().toRawData()) {
            writeLine("[VALIDATION] [X] Block 0 differs from canonical alpha.");
            return false;
        }
        if (!checkMerkleRoot()) return false;
        if (block_.version != 1) {
            writeLine("[VALIDATION] [X] Unsupported consensus block version.");
            return false;
        }
        // For block 0 the link, time and limit checks are skipped and previous_ is not read. For
        // other blocks the || chain stops at the first refusal, and its order matters beyond cost:
        // checkHeader fills target_, which checkProofOfWork compares the hash with.
        if (block_.index == 0) {
            if (!checkGenesisProofOfWork()) return false;
        } else if (!checkHeader() || !checkTimes() || !checkLimits() || !checkProofOfWork()) {
            return false;
        }
        // Reached with the header and proof of work already accepted, so a block refused earlier
        // leaves utxo_ as the caller passed it.
        return BlockRules::applyBlockTransactions(node_, block_, utxo_, failedTxId_);
    }

private:
    bool checkMerkleRoot() const {
        // Recomputed from the transaction list, so the transactions applied at the end of run()
        // are the ones the stored root stands for.
        const std::string calculated = block_.calculateMerkleRoot();
        if (calculated != block_.merkleRoot) {
            OrvaneNodeBoost::logWithTimestamp("ERROR", "Merkle root mismatch - Block #" + std::to_string(block_.index));
            OrvaneNodeBoost::logWithTimestamp("ERROR", "  - Stored:     " + block_.merkleRoot);
            OrvaneNodeBoost::logWithTimestamp("ERROR", "  - Calculated: " + calculated);
            return false;
        }
        OrvaneNodeBoost::logWithTimestamp("DEBUG", "Merkle root validation passed");
        return true;
    }

    // Block 0 is byte-identical to the built-in one by now; its proof of work
    // is still recomputed so a corrupted build cannot anchor a fake chain.
    bool checkGenesisProofOfWork() const {
        if (block_.bits != kGenesisBits || !hasConsensusProfile(block_)) {
            writeLine("[VALIDATION] [X] Alpha PoWOrV profile mismatch.");
            return false;
        }
        std::string pow;
        try {
            pow = block_.calculateHashPoWOrV();
        } catch (const std::exception& e) {
            writeLine(std::string("[VALIDATION] [X] Alpha PoWOrV verification failed: ") + e.what());
            return false;
        }
        // block_.hash is merely a claim until it equals the recomputed value. The target
        // comparison below reads block_.hash, so it means something only after this test.
        if (pow != block_.hash) {
            writeLine("[VALIDATION] [X] Alpha PoWOrV hash mismatch.");
            return false;
        }
        const std::vector<uint8_t> target = bitsToTargetBytes(block_.bits);
        const std::vector<uint8_t> hash = hexToBytes(block_.hash);
        // Vectors compare byte by byte from the front, which gives numeric order only for equal
        // lengths with the highest byte first. The size test therefore stands before hash >
        // target. A hash equal to the target passes.
        if (target > bitsToTargetBytes(kGenesisBits) || hash.size() != 32 || hash > target) {
            writeLine("[VALIDATION] [X] Alpha proof of work misses target.");
            return false;
        }
        return true;
    }

    // Legacy fields, link, difficulty, target form and memory profile.
    bool checkHeader() {
        if (!block_.poworvCommitment.empty() || !block_.prevPoworvCommitment.empty()) {
            writeLine("[VALIDATION] [X] Legacy PoWOrV commitment fields must be empty in protocol v1.");
            return false;
        }
        // all_of is true for an empty list, so a block passes with no checkpoints at all or with
        // pairs that are all zero. One non-zero half of a pair is enough to refuse it.
        const bool checkpointsZero =
            std::all_of(block_.ramCheckpoints.begin(), block_.ramCheckpoints.end(),
                        [](const Block::RamCheckpoint& c) { return c.first == 0 && c.second == 0; });
        if (!checkpointsZero) {
            writeLine("[VALIDATION] [X] Non-consensus RAM checkpoint data is not permitted.");
            return false;
        }
        // Height and hash must both fit: a block at height 100 needs a parent with index 99 whose
        // hash equals previousHash. The later checks read bits and history through previous_, so
        // they rely on this link.
        if (previous_.index + 1 != block_.index || previous_.hash != block_.previousHash) {
            writeLine("[VALIDATION] [X] Block does not connect to its parent.");
            return false;
        }
        uint32_t expectedBits = 0;
        // Bits may change only at heights that are multiples of the interval; at other heights the
        // block must repeat its parent's bits. expectedBitsAtRetarget does not test for the
        // boundary itself, so this condition has to.
        if (block_.index % Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS == 0) {
            // Handler order matters here: a std::exception handler placed first would also catch a
            // StoreReadError derived from it, and a failed read would then count as a bad block.
            try {
                expectedBits = node_.expectedBitsAtRetarget(previous_, historyOverrides_);
            } catch (const StoreReadError&) {
                throw;  // the store failed, not the block: no verdict
            } catch (const std::exception& e) {
                writeLine(std::string("[VALIDATION] [X] Cannot reconstruct difficulty history: ") + e.what());
                return false;
            }
        } else {
            expectedBits = previous_.getBits();
        }
        if (expectedBits != block_.bits) {
            writeLine("[VALIDATION] [X] Unexpected difficulty bits. Expected 0x" + lowerHex(expectedBits) + ", got 0x" +
                      lowerHex(block_.bits) + ".");
            return false;
        }
        // Kept in the member for checkProofOfWork. Were that stage run first, target_ would be
        // empty, and a 32-byte hash compares greater than an empty vector, so the block would be
        // refused.
        target_ = bitsToTargetBytes(block_.bits);
        const bool targetZero = std::all_of(target_.begin(), target_.end(), [](uint8_t b) { return b == 0; });
        // The target must be 32 bytes, non-zero and no easier than the genesis target. Encoding it
        // back must also give the same bits, which rejects a second spelling of the same target.
        // The size test comes first because the > between vectors is numeric only at equal length.
        if (target_.size() != 32 || targetZero || target_ > bitsToTargetBytes(kGenesisBits) ||
            targetToBits(target_) != block_.bits) {
            writeLine("[VALIDATION] [X] Non-canonical or out-of-range PoW target.");
            return false;
        }
        if (!hasConsensusProfile(block_)) {
            writeLine("[VALIDATION] [X] PoWOrV consensus profile mismatch.");
            return false;
        }
        return true;
    }

    bool checkTimes() const {
        int64_t mtp = 0;
        try {
            // The median covers the parent and up to ten blocks before it. Heights present in
            // historyOverrides_ are taken from there and the others from the active chain, so a
            // block on a side branch is measured against its own ancestors when the caller
            // supplies them.
            mtp = medianTimePast(&node_, previous_.index, historyOverrides_);
        } catch (const StoreReadError&) {
            throw;  // the store failed, not the block: no verdict
        } catch (const std::exception& e) {
            writeLine(std::string("[VALIDATION] [X] Cannot reconstruct timestamp history: ") + e.what());
            return false;
        }
        // Strictly later is required: with a median of 1000, a timestamp of 1000 is refused and
        // 1001 passes. The parent's own timestamp is not the bound, so a block may be dated
        // earlier than its parent.
        if (block_.timestamp <= mtp) {
            writeLine("[VALIDATION] [X] FAILED: Block timestamp <= Median-Time-Past.");
            return false;
        }
        // This bound moves with the node's clock, so a block refused here can pass when it is
        // validated again later. A timestamp exactly at the bound passes.
        if (block_.timestamp > chainUnixTime() + Block::HARDCORE_MAX_BLOCK_TIME_GAP) {
            writeLine("[VALIDATION] [X] FAILED: Block from the future (>2h).");
            return false;
        }
        return true;
    }

    // The encoder itself refuses blocks beyond these limits, so an over-limit
    // block built in memory ends here with the encoder's exception.
    bool checkLimits() const {
        // The size is that of the full encoding, not of the header. toRawData is not wrapped in a
        // try here, so its exception leaves run() and reaches the caller of isBlockValid.
        const size_t size = block_.toRawData().size();
        if (size > Block::HARDCORE_MAX_BLOCK_DATA_LEN) {
            writeLine("[VALIDATION] [X] FAILED: Block exceeds HARDCORE_MAX_BLOCK_DATA_LEN!");
            writeLine("[VALIDATION]   Block size: " + std::to_string(size) + " bytes");
            writeLine("[VALIDATION]   Max allowed: " + std::to_string(Block::HARDCORE_MAX_BLOCK_DATA_LEN) + " bytes (" +
                      std::to_string(Block::HARDCORE_MAX_BLOCK_DATA_LEN / (1024 * 1024)) + " MB)");
            writeLine("[SECURITY] This block violates consensus protocol limits (DoS attack?)");
            return false;
        }
        if (block_.transactions.size() > Block::HARDCORE_MAX_TX_COUNT) {
            writeLine("[VALIDATION] [X] FAILED: Block exceeds HARDCORE_MAX_TX_COUNT!");
            writeLine("[VALIDATION]   TX count: " + std::to_string(block_.transactions.size()));
            writeLine("[VALIDATION]   Max allowed: " + std::to_string(Block::HARDCORE_MAX_TX_COUNT));
            writeLine("[SECURITY] This block violates consensus protocol limits (DoS attack?)");
            return false;
        }
        return true;
    }

    bool checkProofOfWork() const {
        writeLine("[VALIDATION] Verifying the stored nonce with PoWOrV...");
        std::string pow;
        try {
            // An exception from the hash counts against the block and gives false, unlike a
            // StoreReadError in the earlier stages, which is passed on.
            pow = block_.calculateHashPoWOrV();
        } catch (const std::exception& e) {
            writeLine("[VALIDATION] CRITICAL FAILURE: PoWOrV hash calculation failed!");
            writeLine(std::string("[VALIDATION] Error: ") + e.what());
            writeLine("[VALIDATION] Block likely has invalid consensus parameters (VRAM/RAM-walk mismatch)");
            return false;
        }
        // An exact text comparison, so a stored hash that differs only in letter case is refused
        // as well.
        if (pow != block_.hash) {
            reportHashMismatch(pow);
            return false;
        }
        // These lines confirm the hash and the profile. The target is compared after them, so they
        // also appear in the report of a block that is then refused for missing it.
        writeLine("[VALIDATION] OK: Block hash verified with PoWOrV algorithm.");
        writeLine("[VALIDATION] Anti-ASIC protection: RAM-walk + SHA3 + BLAKE3 confirmed.");
        writeLine("[VALIDATION] Consensus parameters validated: VRAM=" + std::to_string(block_.vramMB) +
                  "MB, RAM-walk=" + std::to_string(block_.ramWalkSteps) + " steps");

        const std::vector<uint8_t> hash = hexToBytes(block_.hash);
        // target_ was checked to be 32 bytes in checkHeader, so with the hash at the same length
        // the comparison is between equals. The hash may equal the target.
        if (hash.size() != 32 || hash > target_) {
            writeLine("[VALIDATION] [X] FAILED: Proof of Work invalid. Hash > target.");
            return false;
        }
        writeLine("[VALIDATION] [OK] Proof of Work is valid.");
        writeLine("[VALIDATION] [OK] Header link, difficulty and PoWOrV profile verified.");
        return true;
    }

    // Writes the report and decides nothing; checkProofOfWork returns the refusal. The causes in
    // the text are guesses, since the check has shown only that the two hashes differ.
    void reportHashMismatch(const std::string& pow) const {
        writeLine("[VALIDATION] CRITICAL FAILURE: PoWOrV hash mismatch! ");
        writeLine("[VALIDATION] This block was NOT mined with PoWOrV algorithm!");
        writeLine("[VALIDATION] Likely mined with OLD SHA2 (bypasses anti-ASIC protection)");
        writeLine("[VALIDATION] OR mined with modified consensus parameters (attack attempt)");
        writeLine("[VALIDATION] ");
        writeLine("[VALIDATION] Block #" + std::to_string(block_.index) + " details:");
        writeLine("[VALIDATION]   Stored hash:     " + block_.hash);
        writeLine("[VALIDATION]   PoWOrV hash:     " + pow);
        writeLine("[VALIDATION]   Version:         " + std::to_string(block_.version));
        writeLine("[VALIDATION]   Bits:            0x" + lowerHex(block_.bits));
        writeLine("[VALIDATION]   VRAM MB:         " + std::to_string(block_.vramMB));
        writeLine("[VALIDATION]   RAM Walk Steps:  " + std::to_string(block_.ramWalkSteps));
        writeLine("[VALIDATION] ");
        writeLine("[VALIDATION] REJECTING BLOCK - ONLY PoWOrV BLOCKS ARE ACCEPTED ");
    }

    const Node& node_;
    const Block& block_;
    const Block& previous_;
    UtxoOverlay& utxo_;
    std::string* failedTxId_;
    // May be null, which means that history comes from the active chain alone.
    const std::map<int, Block>* historyOverrides_;
    std::vector<uint8_t> target_;  // set by checkHeader
};

}  // namespace

// A refusal before the transaction stage leaves view unchanged, but one inside it can leave part
// of the block applied, so a caller must not go on using the view after false. For block 0
// previous is not read.
bool Node::isBlockValid(const Block& block, const Block& previous, UtxoOverlay& view, std::string* failedTxId,
                        const std::map<int, Block>* historyOverrides) const {
    return BlockValidation(*this, block, previous, view, failedTxId, historyOverrides).run();
}

// Runs the same checks through a temporary overlay and writes the result back into the map
// afterwards, whether the verdict is true or false. An exception skips applyTo. Callers that need
// the old map after a refusal must keep a copy.
bool Node::isBlockValid(const Block& block, const Block& previous, std::map<UTXOPointer, UTXOInfo>& utxo,
                        std::string* failedTxId, const std::map<int, Block>* historyOverrides) const {
    UtxoOverlay view(utxo);
    const bool valid = isBlockValid(block, previous, view, failedTxId, historyOverrides);
    view.applyTo(utxo);  // on false, the part of the block that was applied
    return valid;
}
