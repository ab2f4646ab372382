// Block 0, built into the program. Everything that meets a block 0 (the
// start-up check of the store, block acceptance, the light-wallet anchor)
// compares it byte for byte with this construction. Reads no chain state.
#pragma once

#include "consensus/Block.h"

namespace Genesis {

// The data text of block 0 (96 characters).
inline constexpr const char* GENESIS_DATA =
    "The Truth - 13/Sep/2026 -- Those who steal in silence raise flags of war so you don't hear them.";

// A fresh copy of the genesis block with the built-in nonce, hash and
// proof-of-work commitment. Never fails except when memory runs out.
[[nodiscard]] Block buildAlphaBlock();

// The genesis coinbase: 49 outputs carrying the consensus constants as
// amounts to unspendable upper-case addresses, and the ChainGuard commitment
// as its message. Exposed for the identity tool and the tests.
[[nodiscard]] Transaction buildAlphaCoinbase();

}  // namespace Genesis
