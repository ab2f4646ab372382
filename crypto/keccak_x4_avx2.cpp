// Built with -mavx2 (see crypto/CMakeLists.txt); called only after the
// run-time check, so nothing here may run on a CPU without AVX2.
#include "crypto/keccak_x4.h"

#if defined(__x86_64__) || defined(__i386__)

#include "crypto/keccak_x4_simd.h"

namespace orvane {

namespace {

struct Avx2Operations {
    template <int Shift>
    [[nodiscard]] static __m256i rotl(__m256i value) noexcept {
        if constexpr (Shift == 8) {
            // Byte-sized rotations are one shuffle instead of two shifts and an or.
            const __m256i order = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                                   7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
            return _mm256_shuffle_epi8(value, order);
        } else if constexpr (Shift == 56) {
            const __m256i order = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                                   1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
            return _mm256_shuffle_epi8(value, order);
        } else {
            return _mm256_or_si256(_mm256_slli_epi64(value, Shift), _mm256_srli_epi64(value, 64 - Shift));
        }
    }

    [[nodiscard]] static __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) noexcept {
        return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
    }

    // b0 ^ (~b1 & b2), the chi step of one lane.
    [[nodiscard]] static __m256i chi(__m256i b0, __m256i b1, __m256i b2) noexcept {
        return _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    }
};

}  // namespace

namespace {

void permute(KeccakX4State& state) noexcept { keccakfX4Simd<Avx2Operations>(state); }

void shake256OneBlock(const uint8_t* const inputs[4], unsigned lanes, uint8_t* const outputs[4]) noexcept {
    shake256X4OneBlockSimd<Avx2Operations>(inputs, lanes, outputs);
}

}  // namespace

const KeccakX4Form kKeccakX4Avx2 = {"avx2", &permute, &shake256OneBlock};

}  // namespace orvane

#else

namespace orvane {

// No AVX2 outside x86; cpuHasAvx2() is false there, so this is never chosen.
const KeccakX4Form kKeccakX4Avx2 = kKeccakX4Portable;

}  // namespace orvane

#endif
