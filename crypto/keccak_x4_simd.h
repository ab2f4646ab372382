// The four-way Keccak-f[1600] round over 256-bit registers, written once
// for every x86 vector form: each including translation unit is compiled for
// its own instruction set and passes the operations (rotation, five-way xor,
// chi) that suit it. Everything here has internal linkage on purpose, so that
// no copy built for a wider instruction set can stand in for a narrower one.
#pragma once

#include <immintrin.h>

#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"

namespace orvane {
namespace {

// The round constants as a plain array: code built for a wider instruction
// set must not call into inline library functions (such as std::array's
// operator[]) that another translation unit could end up sharing.
constexpr uint64_t kSimdRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

constexpr bool sameRoundConstants() {
    for (unsigned i = 0; i < 24; ++i) {
        if (kSimdRoundConstants[i] != kKeccakRoundConstants[i]) return false;
    }
    return true;
}
static_assert(sameRoundConstants());

// The 24 rounds over the 25 lane vectors v[0..24]. Always inlined, so that
// a caller that builds the state in a local array keeps it in registers.
template <class Ops>
__attribute__((always_inline)) inline void keccakRoundsSimd(__m256i* v) noexcept {
    __m256i a00 = v[0], a01 = v[1], a02 = v[2], a03 = v[3], a04 = v[4];
    __m256i a05 = v[5], a06 = v[6], a07 = v[7], a08 = v[8], a09 = v[9];
    __m256i a10 = v[10], a11 = v[11], a12 = v[12], a13 = v[13], a14 = v[14];
    __m256i a15 = v[15], a16 = v[16], a17 = v[17], a18 = v[18], a19 = v[19];
    __m256i a20 = v[20], a21 = v[21], a22 = v[22], a23 = v[23], a24 = v[24];

    // The same walk as the scalar keccakf, one lane of all four instances at a time.
    for (unsigned round = 0; round < 24; ++round) {
        const __m256i c0 = Ops::xor5(a00, a05, a10, a15, a20);
        const __m256i c1 = Ops::xor5(a01, a06, a11, a16, a21);
        const __m256i c2 = Ops::xor5(a02, a07, a12, a17, a22);
        const __m256i c3 = Ops::xor5(a03, a08, a13, a18, a23);
        const __m256i c4 = Ops::xor5(a04, a09, a14, a19, a24);
        const __m256i d0 = _mm256_xor_si256(c4, Ops::template rotl<1>(c1));
        const __m256i d1 = _mm256_xor_si256(c0, Ops::template rotl<1>(c2));
        const __m256i d2 = _mm256_xor_si256(c1, Ops::template rotl<1>(c3));
        const __m256i d3 = _mm256_xor_si256(c2, Ops::template rotl<1>(c4));
        const __m256i d4 = _mm256_xor_si256(c3, Ops::template rotl<1>(c0));
        const __m256i b00 = _mm256_xor_si256(a00, d0);
        const __m256i b10 = Ops::template rotl<44>(_mm256_xor_si256(a06, d1));
        const __m256i b20 = Ops::template rotl<43>(_mm256_xor_si256(a12, d2));
        const __m256i b30 = Ops::template rotl<21>(_mm256_xor_si256(a18, d3));
        const __m256i b40 = Ops::template rotl<14>(_mm256_xor_si256(a24, d4));
        const __m256i b01 = Ops::template rotl<28>(_mm256_xor_si256(a03, d3));
        const __m256i b11 = Ops::template rotl<20>(_mm256_xor_si256(a09, d4));
        const __m256i b21 = Ops::template rotl<3>(_mm256_xor_si256(a10, d0));
        const __m256i b31 = Ops::template rotl<45>(_mm256_xor_si256(a16, d1));
        const __m256i b41 = Ops::template rotl<61>(_mm256_xor_si256(a22, d2));
        const __m256i b02 = Ops::template rotl<1>(_mm256_xor_si256(a01, d1));
        const __m256i b12 = Ops::template rotl<6>(_mm256_xor_si256(a07, d2));
        const __m256i b22 = Ops::template rotl<25>(_mm256_xor_si256(a13, d3));
        const __m256i b32 = Ops::template rotl<8>(_mm256_xor_si256(a19, d4));
        const __m256i b42 = Ops::template rotl<18>(_mm256_xor_si256(a20, d0));
        const __m256i b03 = Ops::template rotl<27>(_mm256_xor_si256(a04, d4));
        const __m256i b13 = Ops::template rotl<36>(_mm256_xor_si256(a05, d0));
        const __m256i b23 = Ops::template rotl<10>(_mm256_xor_si256(a11, d1));
        const __m256i b33 = Ops::template rotl<15>(_mm256_xor_si256(a17, d2));
        const __m256i b43 = Ops::template rotl<56>(_mm256_xor_si256(a23, d3));
        const __m256i b04 = Ops::template rotl<62>(_mm256_xor_si256(a02, d2));
        const __m256i b14 = Ops::template rotl<55>(_mm256_xor_si256(a08, d3));
        const __m256i b24 = Ops::template rotl<39>(_mm256_xor_si256(a14, d4));
        const __m256i b34 = Ops::template rotl<41>(_mm256_xor_si256(a15, d0));
        const __m256i b44 = Ops::template rotl<2>(_mm256_xor_si256(a21, d1));
        a00 = Ops::chi(b00, b10, b20);
        a01 = Ops::chi(b10, b20, b30);
        a02 = Ops::chi(b20, b30, b40);
        a03 = Ops::chi(b30, b40, b00);
        a04 = Ops::chi(b40, b00, b10);
        a05 = Ops::chi(b01, b11, b21);
        a06 = Ops::chi(b11, b21, b31);
        a07 = Ops::chi(b21, b31, b41);
        a08 = Ops::chi(b31, b41, b01);
        a09 = Ops::chi(b41, b01, b11);
        a10 = Ops::chi(b02, b12, b22);
        a11 = Ops::chi(b12, b22, b32);
        a12 = Ops::chi(b22, b32, b42);
        a13 = Ops::chi(b32, b42, b02);
        a14 = Ops::chi(b42, b02, b12);
        a15 = Ops::chi(b03, b13, b23);
        a16 = Ops::chi(b13, b23, b33);
        a17 = Ops::chi(b23, b33, b43);
        a18 = Ops::chi(b33, b43, b03);
        a19 = Ops::chi(b43, b03, b13);
        a20 = Ops::chi(b04, b14, b24);
        a21 = Ops::chi(b14, b24, b34);
        a22 = Ops::chi(b24, b34, b44);
        a23 = Ops::chi(b34, b44, b04);
        a24 = Ops::chi(b44, b04, b14);
        a00 = _mm256_xor_si256(a00, _mm256_set1_epi64x(static_cast<long long>(kSimdRoundConstants[round])));
    }

    v[0] = a00; v[1] = a01; v[2] = a02; v[3] = a03; v[4] = a04;
    v[5] = a05; v[6] = a06; v[7] = a07; v[8] = a08; v[9] = a09;
    v[10] = a10; v[11] = a11; v[12] = a12; v[13] = a13; v[14] = a14;
    v[15] = a15; v[16] = a16; v[17] = a17; v[18] = a18; v[19] = a19;
    v[20] = a20; v[21] = a21; v[22] = a22; v[23] = a23; v[24] = a24;
}

template <class Ops>
inline void keccakfX4Simd(KeccakX4State& state) noexcept {
    keccakRoundsSimd<Ops>(reinterpret_cast<__m256i*>(state.words));
}

// Rows r0..r3 in, columns out: afterwards r<l> holds word l of the four
// inputs (the same transpose turns lanes back into rows).
inline void transpose4x4(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) noexcept {
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);
    const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
    const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
    r0 = _mm256_permute2x128_si256(t0, t2, 0x20);
    r1 = _mm256_permute2x128_si256(t1, t3, 0x20);
    r2 = _mm256_permute2x128_si256(t0, t2, 0x31);
    r3 = _mm256_permute2x128_si256(t1, t3, 0x31);
}

inline __m256i loadRow(const uint8_t* bytes) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// SHAKE256 of four inputs of Lanes whole lanes (a multiple of 4, at most
// 16) in one block, writing the first 32 bytes of each output. Outputs may
// overlap the inputs: everything is read before anything is written.
template <class Ops, unsigned Lanes>
inline void shake256X4OneBlockSimd(const uint8_t* const inputs[4], uint8_t* const outputs[4]) noexcept {
    static_assert(Lanes % 4 == 0 && Lanes <= 16);
    __m256i s[25];
    for (unsigned lane = 0; lane < Lanes; lane += 4) {
        __m256i r0 = loadRow(inputs[0] + 8 * lane), r1 = loadRow(inputs[1] + 8 * lane);
        __m256i r2 = loadRow(inputs[2] + 8 * lane), r3 = loadRow(inputs[3] + 8 * lane);
        transpose4x4(r0, r1, r2, r3);
        s[lane] = r0;
        s[lane + 1] = r1;
        s[lane + 2] = r2;
        s[lane + 3] = r3;
    }
    for (unsigned lane = Lanes; lane < 25; ++lane) s[lane] = _mm256_setzero_si256();
    s[Lanes] = _mm256_set1_epi64x(0x1f);
    s[16] = _mm256_xor_si256(s[16], _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL)));
    keccakRoundsSimd<Ops>(s);
    __m256i r0 = s[0], r1 = s[1], r2 = s[2], r3 = s[3];
    transpose4x4(r0, r1, r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[0]), r0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[1]), r1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[2]), r2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[3]), r3);
}

// The one-block SHAKE256 for any lane count the form accepts.
template <class Ops>
inline void shake256X4OneBlockSimd(const uint8_t* const inputs[4], unsigned lanes, uint8_t* const outputs[4]) noexcept {
    switch (lanes) {
        case 4: return shake256X4OneBlockSimd<Ops, 4>(inputs, outputs);
        case 8: return shake256X4OneBlockSimd<Ops, 8>(inputs, outputs);
        case 12: return shake256X4OneBlockSimd<Ops, 12>(inputs, outputs);
        default: return shake256X4OneBlockSimd<Ops, 16>(inputs, outputs);
    }
}

}  // namespace
}  // namespace orvane
