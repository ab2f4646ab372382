// The Keccak-f[1600] rounds over vector registers, one 64-bit slot per
// instance, written once for every x86 vector form: each including
// translation unit is compiled for its own instruction set and passes the
// operations that suit it (vector type, xor, rotation, five-way xor, chi).
// Everything here has internal linkage on purpose, so that no copy built for
// a wider instruction set can stand in for a narrower one at link time.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/keccak.h"

namespace orvane {
namespace {

// The 24 rounds over the 25 lane vectors v[0..24]. Always inlined, so that
// a caller that builds the state in a local array keeps it in registers.
template <class Ops>
__attribute__((always_inline)) inline void keccakRoundsSimd(typename Ops::Vector* v) noexcept {
    using Vector = typename Ops::Vector;
    Vector a00 = v[0], a01 = v[1], a02 = v[2], a03 = v[3], a04 = v[4];
    Vector a05 = v[5], a06 = v[6], a07 = v[7], a08 = v[8], a09 = v[9];
    Vector a10 = v[10], a11 = v[11], a12 = v[12], a13 = v[13], a14 = v[14];
    Vector a15 = v[15], a16 = v[16], a17 = v[17], a18 = v[18], a19 = v[19];
    Vector a20 = v[20], a21 = v[21], a22 = v[22], a23 = v[23], a24 = v[24];

    // The same walk as the scalar keccakf, one lane of every instance at a time.
    for (unsigned round = 0; round < 24; ++round) {
        const Vector c0 = Ops::xor5(a00, a05, a10, a15, a20);
        const Vector c1 = Ops::xor5(a01, a06, a11, a16, a21);
        const Vector c2 = Ops::xor5(a02, a07, a12, a17, a22);
        const Vector c3 = Ops::xor5(a03, a08, a13, a18, a23);
        const Vector c4 = Ops::xor5(a04, a09, a14, a19, a24);
        const Vector d0 = Ops::bxor(c4, Ops::template rotl<1>(c1));
        const Vector d1 = Ops::bxor(c0, Ops::template rotl<1>(c2));
        const Vector d2 = Ops::bxor(c1, Ops::template rotl<1>(c3));
        const Vector d3 = Ops::bxor(c2, Ops::template rotl<1>(c4));
        const Vector d4 = Ops::bxor(c3, Ops::template rotl<1>(c0));
        const Vector b00 = Ops::bxor(a00, d0);
        const Vector b10 = Ops::template rotl<44>(Ops::bxor(a06, d1));
        const Vector b20 = Ops::template rotl<43>(Ops::bxor(a12, d2));
        const Vector b30 = Ops::template rotl<21>(Ops::bxor(a18, d3));
        const Vector b40 = Ops::template rotl<14>(Ops::bxor(a24, d4));
        const Vector b01 = Ops::template rotl<28>(Ops::bxor(a03, d3));
        const Vector b11 = Ops::template rotl<20>(Ops::bxor(a09, d4));
        const Vector b21 = Ops::template rotl<3>(Ops::bxor(a10, d0));
        const Vector b31 = Ops::template rotl<45>(Ops::bxor(a16, d1));
        const Vector b41 = Ops::template rotl<61>(Ops::bxor(a22, d2));
        const Vector b02 = Ops::template rotl<1>(Ops::bxor(a01, d1));
        const Vector b12 = Ops::template rotl<6>(Ops::bxor(a07, d2));
        const Vector b22 = Ops::template rotl<25>(Ops::bxor(a13, d3));
        const Vector b32 = Ops::template rotl<8>(Ops::bxor(a19, d4));
        const Vector b42 = Ops::template rotl<18>(Ops::bxor(a20, d0));
        const Vector b03 = Ops::template rotl<27>(Ops::bxor(a04, d4));
        const Vector b13 = Ops::template rotl<36>(Ops::bxor(a05, d0));
        const Vector b23 = Ops::template rotl<10>(Ops::bxor(a11, d1));
        const Vector b33 = Ops::template rotl<15>(Ops::bxor(a17, d2));
        const Vector b43 = Ops::template rotl<56>(Ops::bxor(a23, d3));
        const Vector b04 = Ops::template rotl<62>(Ops::bxor(a02, d2));
        const Vector b14 = Ops::template rotl<55>(Ops::bxor(a08, d3));
        const Vector b24 = Ops::template rotl<39>(Ops::bxor(a14, d4));
        const Vector b34 = Ops::template rotl<41>(Ops::bxor(a15, d0));
        const Vector b44 = Ops::template rotl<2>(Ops::bxor(a21, d1));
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
        a00 = Ops::bxor(a00, Ops::broadcast(keccakf_rndc[round]));
    }

    v[0] = a00; v[1] = a01; v[2] = a02; v[3] = a03; v[4] = a04;
    v[5] = a05; v[6] = a06; v[7] = a07; v[8] = a08; v[9] = a09;
    v[10] = a10; v[11] = a11; v[12] = a12; v[13] = a13; v[14] = a14;
    v[15] = a15; v[16] = a16; v[17] = a17; v[18] = a18; v[19] = a19;
    v[20] = a20; v[21] = a21; v[22] = a22; v[23] = a23; v[24] = a24;
}

// The counter-state entry of every vector form: Ops also gives the width,
// the instance offsets {0, 1, ...} as a vector, 64-bit addition and an
// unaligned store. The shared lanes are broadcast once; each group copies
// them, sets its counters and permutes, and lane 0 of the group is the
// group's consecutive outputs, stored whole.
template <class Ops>
__attribute__((always_inline)) inline void firstLanesOfCounterStatesSimd(const uint64_t* base, unsigned counterLane,
                                                                         uint64_t first, uint64_t* firstLanes,
                                                                         size_t count) noexcept {
    using Vector = typename Ops::Vector;
    constexpr unsigned kWidth = Ops::kWidth;
    Vector shared[25];
    for (unsigned lane = 0; lane < 25; ++lane) shared[lane] = Ops::broadcast(base[lane]);
    Vector counters = Ops::add(Ops::broadcast(first), Ops::instanceOffsets());
    const Vector step = Ops::broadcast(kWidth);
    for (size_t done = 0; done < count; done += kWidth) {
        Vector v[25];
        for (unsigned lane = 0; lane < 25; ++lane) v[lane] = shared[lane];
        v[counterLane] = counters;
        keccakRoundsSimd<Ops>(v);
        if (count - done >= kWidth) {
            Ops::storeu(firstLanes + done, v[0]);
        } else {
            uint64_t group[kWidth];
            Ops::storeu(group, v[0]);
            for (size_t k = 0; k < count - done; ++k) firstLanes[done + k] = group[k];
        }
        counters = Ops::add(counters, step);
    }
}

// Rows r0..r3 in, columns out: afterwards r<l> holds word l of the four
// rows (the same transpose turns columns back into rows).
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

// Stores one instance's output unless the caller marked it unused (null).
inline void storeRow(uint8_t* bytes, __m256i row) noexcept {
    if (bytes != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), row);
}

constexpr uint64_t kShakeFirstPad = 0x1f;
constexpr uint64_t kShakeLastPad = 0x8000000000000000ULL;
constexpr unsigned kShakeLastRateLane = 16;

}  // namespace
}  // namespace orvane
