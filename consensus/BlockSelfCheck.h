// The comparison behind the start-up self-check, apart from the built-in
// values so that each mismatch path can be exercised: the ChainGuard digests
// first, then the consensus hash.
#pragma once

#include <string>
#include <string_view>

namespace ConsensusSelfCheck {

// The three digests that pin the network's rules.
struct Identity {
    std::string aiRules;         // SHA3-256 hex of the ChainGuard rules text
    std::string aiInitialState;  // SHA3-256 hex of the ChainGuard initial state
    std::string consensusHash;   // SHA3-256 hex of the consensus commitment
};

// The digests built into the program (ChainIdentity).
[[nodiscard]] Identity builtInIdentity();
// The digests of this program's ChainGuard texts and consensus constants.
[[nodiscard]] Identity computedIdentity();

// True iff both ChainGuard digests agree.
[[nodiscard]] bool aiCommitmentMatches(const Identity& expected, const Identity& actual) noexcept;

// The whole check: a ChainGuard digest that differs throws std::runtime_error
// "Alpha AI rules/initial-state commitment mismatch." with nothing written;
// then requireConsensusHash over the consensus hashes.
bool requireIdentity(const Identity& expected, const Identity& actual);

// True (with two "[CONSENSUS] " lines on stderr) when the calculated hash is
// the expected one; otherwise writes the framed mismatch report and throws
// std::runtime_error "CONSENSUS VIOLATION: Modified Block detected - node
// incompatible with network".
bool requireConsensusHash(std::string_view expected, const std::string& calculated);

}  // namespace ConsensusSelfCheck
