// Built with -mavx512f -mavx512vl (see crypto/CMakeLists.txt); called only
// after the run-time check. Still four lanes of 256 bits: the AVX-512 gain is
// the one-instruction rotation and the three-input logic, not wider registers.
#include "crypto/keccak_x4.h"

#if defined(__x86_64__) || defined(__i386__)

#include "crypto/keccak_x4_simd.h"

namespace orvane {

namespace {

constexpr int kXor3 = 0x96;       // a ^ b ^ c

struct Avx512Operations {
    template <int Shift>
    [[nodiscard]] static __m256i rotl(__m256i value) noexcept {
        return _mm256_rol_epi64(value, Shift);
    }

    [[nodiscard]] static __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) noexcept {
        return _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, kXor3), d, e, kXor3);
    }

    // Measured: the three-input form is no faster here than and-not and xor.
    [[nodiscard]] static __m256i chi(__m256i b0, __m256i b1, __m256i b2) noexcept {
        return _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    }
};

}  // namespace

namespace {

void permute(KeccakX4State& state) noexcept { keccakfX4Simd<Avx512Operations>(state); }

void shake256OneBlock(const uint8_t* const inputs[4], unsigned lanes, uint8_t* const outputs[4]) noexcept {
    shake256X4OneBlockSimd<Avx512Operations>(inputs, lanes, outputs);
}

}  // namespace

const KeccakX4Form kKeccakX4Avx512 = {"avx512", &permute, &shake256OneBlock};

}  // namespace orvane

#else

namespace orvane {

// No AVX-512 outside x86; cpuHasAvx512() is false there, so this is never chosen.
const KeccakX4Form kKeccakX4Avx512 = kKeccakX4Portable;

}  // namespace orvane

#endif
