// OpenCL C source of the mining kernel poworv_full_kernel: one nonce per
// work-item through the whole PoWOrV hash over the dataset in device memory,
// with its own one-word SipHash-2-4 and single-block BLAKE3 (exact for the
// 48-byte input it hashes). A header longer than 248 bytes does not fit the
// private buffer; such a work-item claims nothing (the host never launches it).
#pragma once

namespace PoWOrV::EmbeddedKernels::detail {

// Hashes header and nonce with SHA3-256, uses the digest to key a walk through the dataset, then
// folds the result through BLAKE3 and two more SHA3-256 passes before comparing it with the
// target. ROTL64, loadLE64, storeLE64 and sha3_256 come from kSha3Source, which must be joined in
// front of this text. Each walk index depends on the value read in the step before, so the reads
// of one nonce cannot be reordered. The host must zero foundFlag before a launch, since work-items
// that see it set return at once.
constexpr char kFullSource[] = R"CLC(
#define POWORV_G 0x9e3779b97f4a7c15UL

void sipRound(__private ulong* s) {
    s[0] += s[1]; s[1] = ROTL64(s[1], 13); s[1] ^= s[0]; s[0] = ROTL64(s[0], 32);
    s[2] += s[3]; s[3] = ROTL64(s[3], 16); s[3] ^= s[2];
    s[0] += s[3]; s[3] = ROTL64(s[3], 21); s[3] ^= s[0];
    s[2] += s[1]; s[1] = ROTL64(s[1], 17); s[1] ^= s[2]; s[2] = ROTL64(s[2], 32);
}

ulong siphashOneWord(ulong k0, ulong k1, ulong m) {
    ulong s[4] = {k0 ^ 0x736f6d6570736575UL, k1 ^ 0x646f72616e646f6dUL,
                  k0 ^ 0x6c7967656e657261UL, k1 ^ 0x7465646279746573UL};
    s[3] ^= m;
    sipRound(s); sipRound(s);
    s[0] ^= m;
    s[2] ^= 0xffUL;
    sipRound(s); sipRound(s); sipRound(s); sipRound(s);
    return s[0] ^ s[1] ^ s[2] ^ s[3];
}

__constant uint BLAKE3_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
__constant uchar BLAKE3_PERM[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

void blake3Mix(__private uint* s, int a, int b, int c, int d, uint x, uint y) {
    s[a] = s[a] + s[b] + x; s[d] = rotate(s[d] ^ s[a], 16u);
    s[c] = s[c] + s[d];     s[b] = rotate(s[b] ^ s[c], 20u);
    s[a] = s[a] + s[b] + y; s[d] = rotate(s[d] ^ s[a], 24u);
    s[c] = s[c] + s[d];     s[b] = rotate(s[b] ^ s[c], 25u);
}

// BLAKE3-256 of at most 64 bytes: one chunk of one block, flags chunk start,
// chunk end and root, counter 0.
void blake3SingleBlock(const __private uchar* in, uint len, __private uchar* out) {
    uint m[16];
    for (int i = 0; i < 16; ++i) {
        uint w = 0;
        for (int b = 3; b >= 0; --b) {
            const uint at = (uint)(4 * i + b);
            w = (w << 8) | (at < len ? (uint)in[at] : 0u);
        }
        m[i] = w;
    }
    uint s[16];
    for (int i = 0; i < 8; ++i) s[i] = BLAKE3_IV[i];
    for (int i = 0; i < 4; ++i) s[8 + i] = BLAKE3_IV[i];
    s[12] = 0; s[13] = 0; s[14] = len; s[15] = 1u | 2u | 8u;
    for (int round = 0; round < 7; ++round) {
        blake3Mix(s, 0, 4, 8, 12, m[0], m[1]);
        blake3Mix(s, 1, 5, 9, 13, m[2], m[3]);
        blake3Mix(s, 2, 6, 10, 14, m[4], m[5]);
        blake3Mix(s, 3, 7, 11, 15, m[6], m[7]);
        blake3Mix(s, 0, 5, 10, 15, m[8], m[9]);
        blake3Mix(s, 1, 6, 11, 12, m[10], m[11]);
        blake3Mix(s, 2, 7, 8, 13, m[12], m[13]);
        blake3Mix(s, 3, 4, 9, 14, m[14], m[15]);
        uint permuted[16];
        for (int i = 0; i < 16; ++i) permuted[i] = m[BLAKE3_PERM[i]];
        for (int i = 0; i < 16; ++i) m[i] = permuted[i];
    }
    for (int i = 0; i < 8; ++i) {
        const uint w = s[i] ^ s[i + 8];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = (uchar)(w >> (8 * b));
    }
}

__kernel void poworv_full_kernel(__global const uchar* header, uint headerLen, ulong nonceStart,
                                 __global const ulong* ramBufferGPU, uint ramBufferSize, uint ramWalkSteps,
                                 __global const uchar* target, __global volatile uint* foundFlag,
                                 __global ulong* winningNonce, __global uchar* winningHash) {
    const uint gid = (uint)get_global_id(0);
    const ulong nonce = nonceStart + (ulong)gid;
    if (*foundFlag != 0u || headerLen > 248u || ramBufferSize == 0u) return;

    uchar message[256];
    for (uint i = 0; i < headerLen; ++i) message[i] = header[i];
    storeLE64(message + headerLen, nonce);
    uchar h1[32];
    sha3_256(message, headerLen + 8u, h1);

    const ulong k0 = loadLE64(h1);
    const ulong k1 = loadLE64(h1 + 8);
    ulong state = nonce ^ k0 ^ ROTL64(k1, 17) ^ POWORV_G;
    ulong acc = 0;
    for (uint r = 0; r < ramWalkSteps; ++r) {
        const ulong idx = siphashOneWord(k0 ^ acc, k1 + state, state ^ acc ^ ((ulong)r << 32));
        const ulong v = ramBufferGPU[idx % (ulong)ramBufferSize];
        acc = ROTL64(acc ^ idx ^ v, 17) + POWORV_G + (ulong)r;
        state = ROTL64(state + v + (ulong)r, 23) ^ acc;
    }

    uchar closing[48];
    for (int i = 0; i < 32; ++i) closing[i] = h1[i];
    storeLE64(closing + 32, acc);
    storeLE64(closing + 40, nonce);
    uchar h2[32];
    blake3SingleBlock(closing, 48u, h2);
    for (int i = 0; i < 32; ++i) closing[i] = h2[i];
    uchar h3[32];
    sha3_256(closing, 48u, h3);
    for (int i = 0; i < 32; ++i) closing[i] = h3[i];
    storeLE64(closing + 32, nonce);
    uchar hash[32];
    sha3_256(closing, 40u, hash);

    for (int i = 0; i < 32; ++i) {
        const uchar limit = target[i];
        if (hash[i] < limit) break;
        if (hash[i] > limit) return;
    }
    if (atomic_cmpxchg(foundFlag, 0u, 1u) == 0u) {
        *winningNonce = nonce;
        for (int i = 0; i < 32; ++i) winningHash[i] = hash[i];
    }
}
)CLC";

}  // namespace PoWOrV::EmbeddedKernels::detail
