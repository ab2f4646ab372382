// Streaming SHA-3 (FIPS 202) over Keccak-f[1600]: SHA3-256/384/512, and
// Keccak with the original 0x01 padding when the Keccak flag is set.
// The caller owns the context (normally a local), so any number of threads
// may hash at once. Return codes: 0 for success, 1 for bad parameters.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha3Context {
    uint64_t pendingWord;     // input bytes short of a whole lane, little-endian packed
    uint64_t lanes[25];       // the Keccak state, FIPS 202 lane order
    unsigned pendingBytes;    // 0..7 bytes held in pendingWord
    unsigned laneIndex;       // next lane that absorbs a whole word
    unsigned capacityLanes;   // 2 x digest lanes; top bit is the Keccak flag
};

inline constexpr unsigned SHA3_KECCAK_FLAG = 0x80000000u;

// Accepts 256, 384 and 512; anything else returns 1 and leaves the context as it was.
int sha3_Init(Sha3Context* context, unsigned bitSize) noexcept;
void sha3_Init256(Sha3Context* context) noexcept;
void sha3_Init384(Sha3Context* context) noexcept;
void sha3_Init512(Sha3Context* context) noexcept;

// Keeps bit 0 (Keccak padding) of the flags and returns it; other bits are dropped.
unsigned sha3_SetFlags(Sha3Context* context, unsigned flags) noexcept;

// Absorbs the bytes; any split of one input into successive calls gives the same digest.
void sha3_Update(Sha3Context* context, const void* data, size_t length) noexcept;

// Pads and permutes; returns the 200 state bytes, whose first bitSize/8 are the
// digest. The context must be initialised again before reuse.
const uint8_t* sha3_Finalize(Sha3Context* context) noexcept;

// One-shot hash; returns 1 for a bad bit size or flags of 2 or more. Copies the
// smaller of outputLength and the digest size.
int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void* input, uint32_t inputLength,
                    void* output, uint32_t outputLength) noexcept;
