// Keccak-f[1600], the permutation under SHA3-256, SHAKE256 and the proof of
// work. The tables are the standard ones in FIPS 202 order; the permutation
// itself is unrolled over the 25 lanes because it is the hottest code of the
// node (every block check, every dataset word, every SPHINCS+ hash).
#pragma once

#include <cstdint>

namespace orvane {

// Plain arrays rather than std::array: the vector forms of the permutation
// are built for wider instruction sets and must not share inline library
// functions (such as std::array's operator[]) with other translation units.
inline constexpr uint64_t keccakf_rndc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets and lane permutation in the order of the rho-pi walk.
inline constexpr unsigned keccakf_rotc[24] = {
    1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
inline constexpr unsigned keccakf_piln[24] = {
    10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

}  // namespace orvane

// Keccak-f[1600] in place over the 25 lanes, 24 rounds.
void keccakf(uint64_t lanes[25]) noexcept;
