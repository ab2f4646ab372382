// The chain's built-in identity values: the genesis block's nonce, hash and
// proof-of-work commitment, the digests of the ChainGuard rules and initial
// state, and the expected consensus hash. They are literals on purpose: the
// start-up self-check compares what the program computes from its rules with
// these, so nothing may compute them at run time. They change only when the
// chain's identity is deliberately re-frozen with tools/genesis_identity.
#pragma once

#include <cstdint>
#include <string_view>

namespace ChainIdentity {

// Fixed text chosen once; nothing computes it.
inline constexpr std::string_view GENESIS_POW_COMMITMENT =
    "d9c29fa27dbf1c5c2074617646543f2a1a64df72fed75e16a6be713579bb9694";

// SHA3-256 of the ChainGuard rules text.
inline constexpr std::string_view AI_RULES = "996b03fd849ebce2b80758b43cd0f989a376d1c30d2bfa4e46143adc9fab3df8";

// SHA3-256 of the ChainGuard initial commitment bytes.
inline constexpr std::string_view AI_INITIAL_STATE = "c81c74337bbe2210203bf98bce8ebddc1ad739e08f84e1348faea93c6abd7e6e";

// The lowest nonce from 0 upward whose PoWOrV hash of the genesis header meets 0x1e00ffff.
inline constexpr uint64_t GENESIS_NONCE = 8996155;

// The genesis block's proof-of-work hash with that nonce.
inline constexpr std::string_view GENESIS_HASH = "000000789331cc0f31ab29fa81c0a7772b1db31038ee1e7a363a779ef9a18ff8";

// SHA3-256 of the consensus commitment over the values above.
inline constexpr std::string_view EXPECTED_CONSENSUS_HASH =
    "b41f7797c98ff06c7308cdd0309fe0cab2bd53efb18549fee20d6db0b17fb0fa";

inline constexpr int64_t GENESIS_TIMESTAMP = 1789328322;

}  // namespace ChainIdentity
