// The four-wide form in 256-bit AVX2 registers. Built with -mavx2 (see
// crypto/CMakeLists.txt) and called only after the run-time check, so
// nothing here may run on a CPU without AVX2.
#include "crypto/keccak_parallel.h"

#if defined(__x86_64__) || defined(__i386__)

#include "crypto/keccak_simd.h"

namespace orvane {

namespace {

// The vector operations handed to the shared round code as a template argument, each acting on
// four 64-bit elements, one per instance.
struct Avx2Operations {
    using Vector = __m256i;
    static constexpr unsigned kWidth = 4;

    [[nodiscard]] static Vector bxor(Vector a, Vector b) noexcept { return _mm256_xor_si256(a, b); }
    [[nodiscard]] static Vector broadcast(uint64_t value) noexcept {
        return _mm256_set1_epi64x(static_cast<long long>(value));
    }

    [[nodiscard]] static Vector add(Vector a, Vector b) noexcept { return _mm256_add_epi64(a, b); }
    // setr lists elements from the lowest up, so element i holds i; added to a broadcast 10 this
    // gives 10, 11, 12, 13.
    [[nodiscard]] static Vector instanceOffsets() noexcept { return _mm256_setr_epi64x(0, 1, 2, 3); }
    static void storeu(uint64_t* words, Vector value) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), value);
    }

    template <int Shift>
    [[nodiscard]] static Vector rotl(Vector value) noexcept {
        if constexpr (Shift == 8) {
            // Byte-sized rotations are one shuffle instead of two shifts and an or.
            const Vector order = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                                  7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
            // The shuffle works within each 128-bit half, hence the repeated indices. Result byte
            // 0 takes source byte 7, the top byte wrapping round to the bottom.
            return _mm256_shuffle_epi8(value, order);
        } else if constexpr (Shift == 56) {
            const Vector order = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                                  1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
            // Left by 56 equals right by 8: result byte 7 takes source byte 0.
            return _mm256_shuffle_epi8(value, order);
        } else {
            return _mm256_or_si256(_mm256_slli_epi64(value, Shift), _mm256_srli_epi64(value, 64 - Shift));
        }
    }

    [[nodiscard]] static Vector xor5(Vector a, Vector b, Vector c, Vector d, Vector e) noexcept {
        // Pairing a with b and c with d makes the chain three xors deep instead of four.
        return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
    }

    // b0 ^ (~b1 & b2), the chi step of one lane.
    [[nodiscard]] static Vector chi(Vector b0, Vector b1, Vector b2) noexcept {
        // andnot inverts its first operand, so b1 has to come first.
        return _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    }
};

void permute(KeccakParallelState& state) noexcept {
    keccakRoundsSimd<Avx2Operations>(reinterpret_cast<__m256i*>(state.words));
}

template <unsigned Lanes>
void shake256OneBlockOf(const uint8_t* const* inputs, uint8_t* const* outputs) noexcept {
    static_assert(Lanes % 4 == 0 && Lanes <= kShakeLastRateLane);
    __m256i s[25];
    for (unsigned lane = 0; lane < Lanes; lane += 4) {
        __m256i r0 = loadRow(inputs[0] + 8 * lane), r1 = loadRow(inputs[1] + 8 * lane);
        __m256i r2 = loadRow(inputs[2] + 8 * lane), r3 = loadRow(inputs[3] + 8 * lane);
        // Before this each register holds four consecutive lanes of one input; afterwards r0 holds
        // the first of those lanes from all four inputs, as the rounds expect.
        transpose4x4(r0, r1, r2, r3);
        s[lane] = r0;
        s[lane + 1] = r1;
        s[lane + 2] = r2;
        s[lane + 3] = r3;
    }
    // Covers the capacity and the unused rate lanes, which are otherwise uninitialized.
    for (unsigned lane = Lanes; lane < 25; ++lane) s[lane] = _mm256_setzero_si256();
    // Plain assignment is enough, since this lane was just zeroed. It has to precede the next
    // line: when Lanes equals kShakeLastRateLane both pads share one lane, and assigning second
    // would erase the last pad.
    s[Lanes] = Avx2Operations::broadcast(kShakeFirstPad);
    s[kShakeLastRateLane] = _mm256_xor_si256(s[kShakeLastRateLane], Avx2Operations::broadcast(kShakeLastPad));
    keccakRoundsSimd<Avx2Operations>(s);
    // Turns the first four lanes back into rows, so s[1] becomes lanes 0 to 3 of instance 1, its
    // 32 output bytes.
    transpose4x4(s[0], s[1], s[2], s[3]);
    for (unsigned instance = 0; instance < 4; ++instance) storeRow(outputs[instance], s[instance]);
}

void firstLanesOfCounterStates(const uint64_t* base, unsigned counterLane, uint64_t first, uint64_t* firstLanes,
                               size_t count) noexcept {
    firstLanesOfCounterStatesSimd<Avx2Operations>(base, counterLane, first, firstLanes, count);
}

// Maps the run-time count to a template argument, giving each block size fixed loop bounds.
// Callers must keep to 4, 8, 12 or 16: any other value takes the default and reads 128 bytes from
// each input.
void shake256OneBlock(const uint8_t* const* inputs, unsigned lanes, uint8_t* const* outputs) noexcept {
    switch (lanes) {
        case 4: return shake256OneBlockOf<4>(inputs, outputs);
        case 8: return shake256OneBlockOf<8>(inputs, outputs);
        case 12: return shake256OneBlockOf<12>(inputs, outputs);
        default: return shake256OneBlockOf<16>(inputs, outputs);
    }
}

}  // namespace

// The 4 has to agree with kWidth and with the number of input and output pointers that
// shake256OneBlock uses.
const KeccakParallelForm kKeccakAvx2 = {"avx2", 4, &permute, &shake256OneBlock, &firstLanesOfCounterStates};

}  // namespace orvane

#else

namespace orvane {

// No AVX2 outside x86; cpuHasAvx2() is false there, so this is never chosen.
const KeccakParallelForm kKeccakAvx2 = kKeccakPortable;

}  // namespace orvane

#endif
