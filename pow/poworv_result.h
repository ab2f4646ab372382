// The result record every miner returns (CPU, GPU and hybrid), by value.
#pragma once

#include <cstdint>

#include "pow/sha3_digest.h"

namespace PoWOrV {

// Zero when nothing was found.
struct GPUResult {
    bool found;
    uint64_t nonce;
    Hash32 h1;    // SHA3-256(header || LE64(nonce)) of the winning nonce
    Hash32 hash;  // its PoWOrV hash
};

}  // namespace PoWOrV
