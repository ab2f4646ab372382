// The ChainGuard profile hash: one digest that names the rules, the initial
// state, the genesis block and the consensus parameters at once. Two nodes
// compare checkpoints only when their profiles are equal. Pure function; the
// model caches the built-in profile once per process.
#pragma once

#include <string>
#include <string_view>

namespace ChainGuardV1 {

// Checks the rules text and the initial commitment against the expected
// digests, then returns the SHA3-256 (64 lowercase hex characters) of the
// 290-byte profile text built from them, the genesis hash and the consensus
// hash. Throws std::runtime_error "ChainGuard V1 rules identity mismatch" or
// "ChainGuard V1 initial state differs from Alpha commitment" on a mismatch,
// std::invalid_argument when a given hash is not 64 lowercase hex characters,
// and what sha3Hex throws.
[[nodiscard]] std::string profileHashFor(std::string_view expectedRulesDigest, std::string_view expectedInitialDigest,
                                         std::string_view genesisHash, std::string_view consensusHash);

}  // namespace ChainGuardV1
