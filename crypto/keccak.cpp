/*
 * Permutes a 25-lane Keccak state in place by running 24 rounds on local copies of the lanes. Each
 * round mixes column parities into every lane, rotates and moves the lanes, combines each row
 * nonlinearly and adds a round constant from the header's table. The lane at column x, row y is
 * a<x + 5y>, so a07 is column 2, row 1. The caller's array is read once before the rounds and
 * written once after them.
 */
#include "crypto/keccak.h"

namespace {

// The shift must lie in 1..63, since 0 would shift right by the full 64 bits, which is undefined.
// The one lane that is not rotated, b00, therefore skips this call.
[[nodiscard]] inline uint64_t rotl(uint64_t value, unsigned shift) noexcept {
    return (value << shift) | (value >> (64 - shift));
}

}  // namespace

void keccakf(uint64_t lanes[25]) noexcept {
    using orvane::keccakf_rndc;
    uint64_t a00 = lanes[0], a01 = lanes[1], a02 = lanes[2], a03 = lanes[3], a04 = lanes[4];
    uint64_t a05 = lanes[5], a06 = lanes[6], a07 = lanes[7], a08 = lanes[8], a09 = lanes[9];
    uint64_t a10 = lanes[10], a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14];
    uint64_t a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19];
    uint64_t a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];

    // One round per iteration: theta, then rho and pi into b (b<x><y> is the
    // lane at column x, row y after the move), then chi back into a, then iota.
    for (unsigned round = 0; round < 24; ++round) {
        // Each c<x> is the parity of column x over its five rows. All five are taken before any
        // lane changes.
        const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        // Each d<x> joins the parity of the column before x with that of the column after it,
        // rotated by one; columns wrap around, so d0 uses c4 and c1.
        const uint64_t d0 = c4 ^ rotl(c1, 1);
        const uint64_t d1 = c0 ^ rotl(c2, 1);
        const uint64_t d2 = c1 ^ rotl(c3, 1);
        const uint64_t d3 = c2 ^ rotl(c4, 1);
        const uint64_t d4 = c3 ^ rotl(c0, 1);
        // The lane at column x, row y moves to column y, row 2x + 3y modulo 5: a06, at column 1,
        // row 1, lands in b10. The separate b values keep a move from overwriting a lane still to
        // be read.
        const uint64_t b00 = a00 ^ d0;
        const uint64_t b10 = rotl(a06 ^ d1, 44);
        const uint64_t b20 = rotl(a12 ^ d2, 43);
        const uint64_t b30 = rotl(a18 ^ d3, 21);
        const uint64_t b40 = rotl(a24 ^ d4, 14);
        const uint64_t b01 = rotl(a03 ^ d3, 28);
        const uint64_t b11 = rotl(a09 ^ d4, 20);
        const uint64_t b21 = rotl(a10 ^ d0, 3);
        const uint64_t b31 = rotl(a16 ^ d1, 45);
        const uint64_t b41 = rotl(a22 ^ d2, 61);
        const uint64_t b02 = rotl(a01 ^ d1, 1);
        const uint64_t b12 = rotl(a07 ^ d2, 6);
        const uint64_t b22 = rotl(a13 ^ d3, 25);
        const uint64_t b32 = rotl(a19 ^ d4, 8);
        const uint64_t b42 = rotl(a20 ^ d0, 18);
        const uint64_t b03 = rotl(a04 ^ d4, 27);
        const uint64_t b13 = rotl(a05 ^ d0, 36);
        const uint64_t b23 = rotl(a11 ^ d1, 10);
        const uint64_t b33 = rotl(a17 ^ d2, 15);
        const uint64_t b43 = rotl(a23 ^ d3, 56);
        const uint64_t b04 = rotl(a02 ^ d2, 62);
        const uint64_t b14 = rotl(a08 ^ d3, 55);
        const uint64_t b24 = rotl(a14 ^ d4, 39);
        const uint64_t b34 = rotl(a15 ^ d0, 41);
        const uint64_t b44 = rotl(a21 ^ d1, 2);
        // Each lane takes in the next two lanes of its own row, wrapping at the end: a04 uses b00
        // and b10. Only b values are read, so the a lanes can be overwritten in turn.
        a00 = b00 ^ (~b10 & b20);
        a01 = b10 ^ (~b20 & b30);
        a02 = b20 ^ (~b30 & b40);
        a03 = b30 ^ (~b40 & b00);
        a04 = b40 ^ (~b00 & b10);
        a05 = b01 ^ (~b11 & b21);
        a06 = b11 ^ (~b21 & b31);
        a07 = b21 ^ (~b31 & b41);
        a08 = b31 ^ (~b41 & b01);
        a09 = b41 ^ (~b01 & b11);
        a10 = b02 ^ (~b12 & b22);
        a11 = b12 ^ (~b22 & b32);
        a12 = b22 ^ (~b32 & b42);
        a13 = b32 ^ (~b42 & b02);
        a14 = b42 ^ (~b02 & b12);
        a15 = b03 ^ (~b13 & b23);
        a16 = b13 ^ (~b23 & b33);
        a17 = b23 ^ (~b33 & b43);
        a18 = b33 ^ (~b43 & b03);
        a19 = b43 ^ (~b03 & b13);
        a20 = b04 ^ (~b14 & b24);
        a21 = b14 ^ (~b24 & b34);
        a22 = b24 ^ (~b34 & b44);
        a23 = b34 ^ (~b44 & b04);
        a24 = b44 ^ (~b04 & b14);
        // The constant makes the rounds differ from one another; without it an all-zero state
        // would stay zero.
        a00 ^= keccakf_rndc[round];
    }

    lanes[0] = a00; lanes[1] = a01; lanes[2] = a02; lanes[3] = a03; lanes[4] = a04;
    lanes[5] = a05; lanes[6] = a06; lanes[7] = a07; lanes[8] = a08; lanes[9] = a09;
    lanes[10] = a10; lanes[11] = a11; lanes[12] = a12; lanes[13] = a13; lanes[14] = a14;
    lanes[15] = a15; lanes[16] = a16; lanes[17] = a17; lanes[18] = a18; lanes[19] = a19;
    lanes[20] = a20; lanes[21] = a21; lanes[22] = a22; lanes[23] = a23; lanes[24] = a24;
}
