// The start-up self-check: the program's consensus rules must be the
// network's before the chain state touches its database. A node whose
// constants differ would be refused by every peer, so it refuses to start.
#include <iostream>
#include <stdexcept>
#include <string>

#include "consensus/BlockSelfCheck.h"

#include "consensus/Block.h"
#include "consensus/ChainGuardRules.h"
#include "consensus/ChainGuardState.h"
#include "pow/sha3_digest.h"

namespace {

// Only writes; requireConsensusHash throws after it returns.
void writeMismatchReport(const std::string& expected, const std::string& calculated) {
    // 67 x U+2550 BOX DRAWINGS DOUBLE HORIZONTAL.
    std::string rule;
    // The character takes several bytes in UTF-8, so it is appended as a string; the fill
    // constructor of std::string repeats a single char.
    for (int i = 0; i < 67; ++i) rule += "\u2550";
    std::cerr << "\n"
              << rule << "\n"
              << "CONSENSUS HASH MISMATCH - MODIFIED CODE DETECTED!\n"
              << rule << "\n\n"
              << "\U0001F6A8 CRITICAL SECURITY ALERT:\n"
              << "   Your Block constants do NOT match the network consensus!\n\n"
              << "Network Consensus Hash (expected):\n"
              << "  " << expected << "\n\n"
              << "Your Runtime Hash (calculated):\n"
              << "  " << calculated << "\n\n"
              << "Possible causes:\n"
              << "  1. Modified HARDCORE_POWORV_BASE_RAM_BUFFER_SIZE_MB\n"
              << "  2. Modified HARDCORE_POWORV_BASE_RAM_WALK_STEPS\n"
              << "  3. Modified HARDCORE_POWORV_RAM_SCALING_COEFFICIENT\n"
              << "  4. Modified HARDCORE_POWORV_STEPS_SCALING_COEFFICIENT\n"
              << "  5. Modified any other HARDCORE_* constant\n\n"
              << "   NETWORK PROTECTION ACTIVE:\n"
              << "   - Your node CANNOT join the network\n"
              << "   - Your blocks will be REJECTED by honest nodes\n"
              << "   - Other nodes will DISCONNECT from you\n\n"
              << "   TO FIX:\n"
              << "   1. Restore original Block from repository\n"
              << "   2. Recompile with unmodified code\n"
              << "   3. Restart node\n\n"
              << "   WARNING: Attempting to bypass this check is futile!\n"
              << "   Even if you bypass it locally, the NETWORK will reject\n"
              << "   your blocks during parameter validation.\n\n"
              << rule << "\n\n";
}

}  // namespace

namespace ConsensusSelfCheck {

// All three members are strings, so the order here must follow the declaration of Identity;
// swapped digests would compile and then fail the comparison.
Identity builtInIdentity() {
    return {std::string(ChainIdentity::AI_RULES), std::string(ChainIdentity::AI_INITIAL_STATE),
            std::string(ChainIdentity::EXPECTED_CONSENSUS_HASH)};
}

// Hashes the rules text and the initial state bytes and calculates the consensus hash afresh on
// each call, in the same member order as builtInIdentity.
Identity computedIdentity() {
    return {PoWOrV::sha3Hex(ChainGuardV1::rulesText()), PoWOrV::sha3Hex(ChainGuardV1::initialCommitmentBytes()),
            Block::calculateConsensusHash()};
}

// Ignores `consensusHash`, so a caller may leave that member empty, as validateAICommitment does.
bool aiCommitmentMatches(const Identity& expected, const Identity& actual) noexcept {
    return actual.aiRules == expected.aiRules && actual.aiInitialState == expected.aiInitialState;
}

// Returns true or throws; it has no false result. The ChainGuard digests go first, so when both
// parts differ the caller sees the commitment error and not the consensus report.
bool requireIdentity(const Identity& expected, const Identity& actual) {
    if (!aiCommitmentMatches(expected, actual)) {
        throw std::runtime_error("Alpha AI rules/initial-state commitment mismatch.");
    }
    return requireConsensusHash(expected.consensusHash, actual.consensusHash);
}

bool requireConsensusHash(std::string_view expectedHash, const std::string& calculated) {
    const std::string expected(expectedHash);
    // An exact text comparison: the same digest in uppercase would count as a mismatch.
    if (calculated != expected) {
        writeMismatchReport(expected, calculated);
        throw std::runtime_error("CONSENSUS VIOLATION: Modified Block detected - node incompatible with network");
    }
    std::cerr << "[CONSENSUS] Consensus hash validated - node compatible with network\n"
              << "[CONSENSUS] Hash: " << calculated << "\n";
    return true;
}

}  // namespace ConsensusSelfCheck

// Answers with a plain bool and writes nothing on a mismatch, unlike validateConsensusHash. The
// third digest stays empty, which spares the call to calculateConsensusHash.
bool Block::validateAICommitment() {
    return ConsensusSelfCheck::aiCommitmentMatches(ConsensusSelfCheck::builtInIdentity(),
                                                   {PoWOrV::sha3Hex(ChainGuardV1::rulesText()),
                                                    PoWOrV::sha3Hex(ChainGuardV1::initialCommitmentBytes()), {}});
}

// A mismatch reaches the caller as std::runtime_error, not as false, so start-up code has to
// handle the exception rather than test the result.
bool Block::validateConsensusHash() {
    return ConsensusSelfCheck::requireIdentity(ConsensusSelfCheck::builtInIdentity(),
                                               ConsensusSelfCheck::computedIdentity());
}
