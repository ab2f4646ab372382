// OpenCL C source shared by both embedded kernels: Keccak-f[1600] with the
// standard tables, and SHA3-256 over a private byte buffer, padded correctly
// for every length (a length that is 0 or a multiple of the 136-byte rate
// gets a padding block of its own), prepended to both kernels so that they can be
// single string constants built by compile-time concatenation.
#pragma once

namespace PoWOrV::EmbeddedKernels::detail {

constexpr char kSha3Source[] = R"CLC(
__constant ulong KECCAK_RNDC[24] = {
    0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808aUL, 0x8000000080008000UL,
    0x000000000000808bUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
    0x000000000000008aUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000aUL,
    0x000000008000808bUL, 0x800000000000008bUL, 0x8000000000008089UL, 0x8000000000008003UL,
    0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800aUL, 0x800000008000000aUL,
    0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL};
__constant uint KECCAK_ROTC[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                                   27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
__constant uint KECCAK_PILN[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                                   15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

#define ROTL64(x, n) rotate((ulong)(x), (ulong)(n))

ulong loadLE64(const __private uchar* p) {
    ulong v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (ulong)p[i];
    return v;
}

void storeLE64(__private uchar* p, ulong v) {
    for (int i = 0; i < 8; ++i) p[i] = (uchar)(v >> (8 * i));
}

void keccakf1600(__private ulong* st) {
    ulong bc[5];
    for (int round = 0; round < 24; ++round) {
        for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
        for (int i = 0; i < 5; ++i) {
            const ulong t = bc[(i + 4) % 5] ^ ROTL64(bc[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        ulong t = st[1];
        for (int i = 0; i < 24; ++i) {
            const uint j = KECCAK_PILN[i];
            const ulong next = st[j];
            st[j] = ROTL64(t, KECCAK_ROTC[i]);
            t = next;
        }
        for (int j = 0; j < 25; j += 5) {
            for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
            for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        st[0] ^= KECCAK_RNDC[round];
    }
}

// SHA3-256 of len bytes: whole 136-byte blocks first, then the remaining
// 0..135 bytes padded with 0x06 ... 0x80 in a block of their own.
void sha3_256(const __private uchar* in, uint len, __private uchar* out) {
    ulong st[25];
    for (int i = 0; i < 25; ++i) st[i] = 0;
    uint offset = 0;
    for (; len - offset >= 136; offset += 136) {
        for (int k = 0; k < 17; ++k) st[k] ^= loadLE64(in + offset + 8 * k);
        keccakf1600(st);
    }
    uchar block[136];
    for (int i = 0; i < 136; ++i) block[i] = 0;
    const uint rest = len - offset;
    for (uint i = 0; i < rest; ++i) block[i] = in[offset + i];
    block[rest] ^= (uchar)0x06;
    block[135] ^= (uchar)0x80;
    for (int k = 0; k < 17; ++k) st[k] ^= loadLE64(block + 8 * k);
    keccakf1600(st);
    for (int k = 0; k < 4; ++k) storeLE64(out + 8 * k, st[k]);
}
)CLC";

}  // namespace PoWOrV::EmbeddedKernels::detail
