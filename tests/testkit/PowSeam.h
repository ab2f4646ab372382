// The proof-of-work seam of the test programs. A program that links the
// object library orvane_testkit_pow_seam gets a stand-in for the one
// low-memory verifier entry point: every header but the genesis block's
// hashes to two zero bytes followed by the rest of SHA3-256(header ||
// LE64(nonce)), so about 256 nonces meet the base bits 0x1e00ffff. The
// genesis header keeps its real proof of work. Targets, profiles, bits rules
// and work sums stay the production code. Pure; no state, no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "pow/sha3_digest.h"

namespace orvane::testkit {

// What the seam's verifier returns for a header that is not the genesis
// block's. Throws std::invalid_argument for an empty header, as the real one.
[[nodiscard]] PoWOrV::Hash32 seamHash(const std::vector<uint8_t>& header, uint64_t nonce);

// True. Defined only in the seam's object: a kit source that calls it cannot
// be linked into a program that runs the real verifier.
[[nodiscard]] bool powSeamLinked() noexcept;

}  // namespace orvane::testkit
