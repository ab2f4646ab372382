/*
 * Derives one digest that ties the ChainGuard rules, their initial state, a genesis hash and a
 * consensus hash together. profileHashFor checks the form of the two given hashes, recomputes both
 * ChainGuard digests and compares them with the expected ones, then hashes the text that
 * profileText lays out. A failed check throws, so a mismatched profile yields no digest.
 */
#include "consensus/ChainGuardProfile.h"

#include <stdexcept>

#include "consensus/ChainGuardRules.h"
#include "consensus/ChainGuardState.h"

namespace ChainGuardV1 {

namespace {

constexpr std::string_view PROFILE_HEADER = "CGAI-PROFILE-V1\n";
constexpr size_t PROFILE_TEXT_BYTES = 290;

std::string profileText(std::string_view rulesDigest, std::string_view initialDigest, std::string_view genesisHash,
                        std::string_view consensusHash) {
    // std::to_string writes integers without grouping whatever the locale.
    std::string text;
    text.reserve(PROFILE_TEXT_BYTES);
    text.append(PROFILE_HEADER);
    text.append("CGAI:").append(std::to_string(VERSION));
    text.append(":").append(rulesDigest);
    text.append(":").append(initialDigest);
    text.append(":").append(std::to_string(BATCH));
    // BATCH is written twice, and both are part of the hashed text; dropping one changes the
    // profile hash.
    text.append(":").append(std::to_string(BATCH));
    text.append("\n").append(genesisHash);
    text.append("\n").append(consensusHash);
    return text;
}

}  // namespace

std::string profileHashFor(std::string_view expectedRulesDigest, std::string_view expectedInitialDigest,
                           std::string_view genesisHash, std::string_view consensusHash) {
    // Malformed arguments give std::invalid_argument before any hashing; the digest mismatches
    // below give std::runtime_error.
    if (!isLowerHex64(genesisHash) || !isLowerHex64(consensusHash))
        throw std::invalid_argument("ChainGuard profile needs canonical genesis and consensus hashes");
    const std::string rulesDigest = sha3Hex(rulesText());
    if (rulesDigest != expectedRulesDigest) throw std::runtime_error("ChainGuard V1 rules identity mismatch");
    const std::string initialDigest = sha3Hex(initialCommitmentBytes());
    if (initialDigest != expectedInitialDigest)
        throw std::runtime_error("ChainGuard V1 initial state differs from Alpha commitment");
    return sha3Hex(profileText(rulesDigest, initialDigest, genesisHash, consensusHash));
}

}  // namespace ChainGuardV1
