// Built with -mavx2 (see crypto/CMakeLists.txt); called only after the
// run-time check, so nothing here may run on a CPU without AVX2.
#include "crypto/keccak_x4.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "crypto/keccak.h"

namespace orvane {

namespace {

template <int Shift>
[[nodiscard]] inline __m256i rotl(__m256i value) noexcept {
    return _mm256_or_si256(_mm256_slli_epi64(value, Shift), _mm256_srli_epi64(value, 64 - Shift));
}

// Byte-sized rotations are one shuffle instead of two shifts and an or.
template <>
[[nodiscard]] inline __m256i rotl<8>(__m256i value) noexcept {
    const __m256i order = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                           7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(value, order);
}

template <>
[[nodiscard]] inline __m256i rotl<56>(__m256i value) noexcept {
    const __m256i order = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                           1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(value, order);
}

[[nodiscard]] inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) noexcept {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// b0 ^ (~b1 & b2), the chi step of one lane.
[[nodiscard]] inline __m256i chi(__m256i b0, __m256i b1, __m256i b2) noexcept {
    return _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
}

}  // namespace

void keccakfX4Avx2(KeccakX4State& state) noexcept {
    auto* v = reinterpret_cast<__m256i*>(state.words);
    __m256i a00 = v[0], a01 = v[1], a02 = v[2], a03 = v[3], a04 = v[4];
    __m256i a05 = v[5], a06 = v[6], a07 = v[7], a08 = v[8], a09 = v[9];
    __m256i a10 = v[10], a11 = v[11], a12 = v[12], a13 = v[13], a14 = v[14];
    __m256i a15 = v[15], a16 = v[16], a17 = v[17], a18 = v[18], a19 = v[19];
    __m256i a20 = v[20], a21 = v[21], a22 = v[22], a23 = v[23], a24 = v[24];

    // The same walk as the scalar keccakf, one lane of all four instances at a time.
    for (unsigned round = 0; round < 24; ++round) {
        const __m256i c0 = xor5(a00, a05, a10, a15, a20);
        const __m256i c1 = xor5(a01, a06, a11, a16, a21);
        const __m256i c2 = xor5(a02, a07, a12, a17, a22);
        const __m256i c3 = xor5(a03, a08, a13, a18, a23);
        const __m256i c4 = xor5(a04, a09, a14, a19, a24);
        const __m256i d0 = _mm256_xor_si256(c4, rotl<1>(c1));
        const __m256i d1 = _mm256_xor_si256(c0, rotl<1>(c2));
        const __m256i d2 = _mm256_xor_si256(c1, rotl<1>(c3));
        const __m256i d3 = _mm256_xor_si256(c2, rotl<1>(c4));
        const __m256i d4 = _mm256_xor_si256(c3, rotl<1>(c0));
        const __m256i b00 = _mm256_xor_si256(a00, d0);
        const __m256i b10 = rotl<44>(_mm256_xor_si256(a06, d1));
        const __m256i b20 = rotl<43>(_mm256_xor_si256(a12, d2));
        const __m256i b30 = rotl<21>(_mm256_xor_si256(a18, d3));
        const __m256i b40 = rotl<14>(_mm256_xor_si256(a24, d4));
        const __m256i b01 = rotl<28>(_mm256_xor_si256(a03, d3));
        const __m256i b11 = rotl<20>(_mm256_xor_si256(a09, d4));
        const __m256i b21 = rotl<3>(_mm256_xor_si256(a10, d0));
        const __m256i b31 = rotl<45>(_mm256_xor_si256(a16, d1));
        const __m256i b41 = rotl<61>(_mm256_xor_si256(a22, d2));
        const __m256i b02 = rotl<1>(_mm256_xor_si256(a01, d1));
        const __m256i b12 = rotl<6>(_mm256_xor_si256(a07, d2));
        const __m256i b22 = rotl<25>(_mm256_xor_si256(a13, d3));
        const __m256i b32 = rotl<8>(_mm256_xor_si256(a19, d4));
        const __m256i b42 = rotl<18>(_mm256_xor_si256(a20, d0));
        const __m256i b03 = rotl<27>(_mm256_xor_si256(a04, d4));
        const __m256i b13 = rotl<36>(_mm256_xor_si256(a05, d0));
        const __m256i b23 = rotl<10>(_mm256_xor_si256(a11, d1));
        const __m256i b33 = rotl<15>(_mm256_xor_si256(a17, d2));
        const __m256i b43 = rotl<56>(_mm256_xor_si256(a23, d3));
        const __m256i b04 = rotl<62>(_mm256_xor_si256(a02, d2));
        const __m256i b14 = rotl<55>(_mm256_xor_si256(a08, d3));
        const __m256i b24 = rotl<39>(_mm256_xor_si256(a14, d4));
        const __m256i b34 = rotl<41>(_mm256_xor_si256(a15, d0));
        const __m256i b44 = rotl<2>(_mm256_xor_si256(a21, d1));
        a00 = chi(b00, b10, b20);
        a01 = chi(b10, b20, b30);
        a02 = chi(b20, b30, b40);
        a03 = chi(b30, b40, b00);
        a04 = chi(b40, b00, b10);
        a05 = chi(b01, b11, b21);
        a06 = chi(b11, b21, b31);
        a07 = chi(b21, b31, b41);
        a08 = chi(b31, b41, b01);
        a09 = chi(b41, b01, b11);
        a10 = chi(b02, b12, b22);
        a11 = chi(b12, b22, b32);
        a12 = chi(b22, b32, b42);
        a13 = chi(b32, b42, b02);
        a14 = chi(b42, b02, b12);
        a15 = chi(b03, b13, b23);
        a16 = chi(b13, b23, b33);
        a17 = chi(b23, b33, b43);
        a18 = chi(b33, b43, b03);
        a19 = chi(b43, b03, b13);
        a20 = chi(b04, b14, b24);
        a21 = chi(b14, b24, b34);
        a22 = chi(b24, b34, b44);
        a23 = chi(b34, b44, b04);
        a24 = chi(b44, b04, b14);
        a00 = _mm256_xor_si256(a00, _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[round])));
    }

    v[0] = a00; v[1] = a01; v[2] = a02; v[3] = a03; v[4] = a04;
    v[5] = a05; v[6] = a06; v[7] = a07; v[8] = a08; v[9] = a09;
    v[10] = a10; v[11] = a11; v[12] = a12; v[13] = a13; v[14] = a14;
    v[15] = a15; v[16] = a16; v[17] = a17; v[18] = a18; v[19] = a19;
    v[20] = a20; v[21] = a21; v[22] = a22; v[23] = a23; v[24] = a24;
}

}  // namespace orvane

#else

namespace orvane {

// No AVX2 outside x86; cpuHasAvx2() is false there, so this is never chosen.
void keccakfX4Avx2(KeccakX4State& state) noexcept { keccakfX4Portable(state); }

}  // namespace orvane

#endif
