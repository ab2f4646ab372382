// The consensus self-checks of the chain state: the consensus checksum and
// version that bind a database to these rules, and the integrity run that
// start-up makes before it trusts the stored tip and supply.
#include <climits>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>

#include "chain/validation/ConsensusChecks.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"

// The checksum depends on nothing but the rules text, so nodes with the same text get the same
// value, and an edit to that text shows up in getConsensusVersion too.
uint32_t Node::calculateConsensusChecksum() {
    return OrvaneNodeBoost::calculateCRC32(ConsensusChecks::consensusChecksumText());
}

std::string Node::getConsensusVersion() {
    std::ostringstream out;
    // std::hex writes no leading zeros, so a checksum of 0x0000abcd ends the version as "-abcd".
    // Code that compares versions must not expect eight digits.
    out << "1.0.0-beta-" << std::hex << calculateConsensusChecksum();
    return out.str();
}

bool Node::validateConsensusParameters() const { return true; }

int64_t Node::calculateTheoreticalMaxSupply() const { return ConsensusChecks::theoreticalMaxSupply(); }

bool Node::validateChainParameters() const {
    const int64_t maximum = ConsensusChecks::theoreticalMaxSupply();
    int64_t mined = 0;
    {
        // The lock covers just the copy of totalMined. chainMutex is recursive, so a caller that
        // already holds it can come through here.
        std::lock_guard<std::recursive_mutex> lock(chainMutex);
        mined = totalMined;
    }
    // Mining exactly the maximum is allowed; one unit more fails.
    if (mined <= maximum) return true;
    std::cerr << "[CONSENSUS] Current mined (" << mined << ") exceeds theoretical max (" << maximum << ")\n";
    return false;
}

// Compares the tip held in memory with the one getLastBlock returns, under one lock so that the
// tip cannot move in between. An index of -1 marks an empty chain and passes.
bool Node::validateChainConsistency() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    const int64_t tipIndex = latestBlock.index;
    if (tipIndex == -1) return true;
    // Computed in 64 bits so the addition cannot wrap. An index of 2147483647 gives 2147483648 and
    // is refused, and an index of -2 gives -1 and is refused as well.
    const int64_t size = tipIndex + 1;
    if (size < 0 || size > INT32_MAX) {
        std::cerr << "[CONSENSUS] Invalid chain size: " << size << '\n';
        return false;
    }
    try {
        const Block tip = getLastBlock();
        if (tip.index != tipIndex) {
            std::cerr << "[CONSENSUS] Latest block index (" << tip.index << ") doesn't match chain size (" << size
                      << ")\n";
            return false;
        }
    } catch (const std::exception& e) {
        std::cerr << "[CONSENSUS] Exception during chain consistency check: " << e.what() << '\n';
        return false;
    }
    return true;
}

// Supply is tested first, then the tip. A zero checksum gives a warning and does not fail the run,
// while an exception from a step counts as failure.
bool Node::validateConsensusIntegrity() {
    std::cerr << "[CONSENSUS] Starting consensus integrity validation...\n";
    try {
        if (calculateConsensusChecksum() == 0) {
            std::cerr << "[CONSENSUS WARN] Consensus checksum is zero - possible configuration issue\n";
        }
        if (!validateChainParameters()) {
            std::cerr << "[CONSENSUS FAIL] Chain parameters validation failed\n";
            return false;
        }
        bool empty = false;
        {
            std::lock_guard<std::recursive_mutex> lock(chainMutex);
            empty = latestBlock.index == -1;
        }
        // An empty chain has no tip to compare, so it passes once the supply test has.
        if (empty || validateChainConsistency()) {
            std::cerr << "[CONSENSUS OK] All consensus integrity checks passed\n";
            return true;
        }
        std::cerr << "[CONSENSUS FAIL] Existing chain violates consensus rules\n";
        return false;
    } catch (const std::exception& e) {
        std::cerr << "[CONSENSUS ERROR] Exception during consensus validation: " << e.what() << '\n';
        return false;
    }
}
