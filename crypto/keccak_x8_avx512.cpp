// The eight-wide form in 512-bit AVX-512 registers, with one-instruction
// rotations and three-input xors. Built with -mavx512f (see
// crypto/CMakeLists.txt) and called only after the run-time check.
#include "crypto/keccak_parallel.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector
// (`__Y = __Y`) that its own -Wuninitialized then reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "crypto/keccak_simd.h"

namespace orvane {

namespace {

constexpr int kXor3 = 0x96;       // a ^ b ^ c
constexpr int kXorAndNot = 0xd2;  // a ^ (~b & c)

struct Avx512Operations {
    using Vector = __m512i;
    static constexpr unsigned kWidth = 8;

    [[nodiscard]] static Vector bxor(Vector a, Vector b) noexcept { return _mm512_xor_si512(a, b); }
    [[nodiscard]] static Vector broadcast(uint64_t value) noexcept {
        return _mm512_set1_epi64(static_cast<long long>(value));
    }

    [[nodiscard]] static Vector add(Vector a, Vector b) noexcept { return _mm512_add_epi64(a, b); }
    [[nodiscard]] static Vector instanceOffsets() noexcept { return _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7); }
    static void storeu(uint64_t* words, Vector value) noexcept { _mm512_storeu_si512(words, value); }

    template <int Shift>
    [[nodiscard]] static Vector rotl(Vector value) noexcept {
        return _mm512_rol_epi64(value, Shift);
    }

    [[nodiscard]] static Vector xor5(Vector a, Vector b, Vector c, Vector d, Vector e) noexcept {
        return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, kXor3), d, e, kXor3);
    }

    // b0 ^ (~b1 & b2) in one instruction: measured a quarter faster here
    // than and-not followed by xor.
    [[nodiscard]] static Vector chi(Vector b0, Vector b1, Vector b2) noexcept {
        return _mm512_ternarylogic_epi64(b0, b1, b2, kXorAndNot);
    }
};

void permute(KeccakParallelState& state) noexcept {
    keccakRoundsSimd<Avx512Operations>(reinterpret_cast<__m512i*>(state.words));
}

// Instances 0..3 in the low half, 4..7 in the high half.
inline __m512i joinHalves(__m256i low, __m256i high) noexcept {
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

template <unsigned Lanes>
void shake256OneBlockOf(const uint8_t* const* inputs, uint8_t* const* outputs) noexcept {
    static_assert(Lanes % 4 == 0 && Lanes <= kShakeLastRateLane);
    __m512i s[25];
    for (unsigned lane = 0; lane < Lanes; lane += 4) {
        __m256i r0 = loadRow(inputs[0] + 8 * lane), r1 = loadRow(inputs[1] + 8 * lane);
        __m256i r2 = loadRow(inputs[2] + 8 * lane), r3 = loadRow(inputs[3] + 8 * lane);
        __m256i r4 = loadRow(inputs[4] + 8 * lane), r5 = loadRow(inputs[5] + 8 * lane);
        __m256i r6 = loadRow(inputs[6] + 8 * lane), r7 = loadRow(inputs[7] + 8 * lane);
        transpose4x4(r0, r1, r2, r3);
        transpose4x4(r4, r5, r6, r7);
        s[lane] = joinHalves(r0, r4);
        s[lane + 1] = joinHalves(r1, r5);
        s[lane + 2] = joinHalves(r2, r6);
        s[lane + 3] = joinHalves(r3, r7);
    }
    for (unsigned lane = Lanes; lane < 25; ++lane) s[lane] = _mm512_setzero_si512();
    s[Lanes] = Avx512Operations::broadcast(kShakeFirstPad);
    s[kShakeLastRateLane] = _mm512_xor_si512(s[kShakeLastRateLane], Avx512Operations::broadcast(kShakeLastPad));
    keccakRoundsSimd<Avx512Operations>(s);

    __m256i low[4], high[4];
    for (unsigned lane = 0; lane < 4; ++lane) {
        low[lane] = _mm512_castsi512_si256(s[lane]);
        high[lane] = _mm512_extracti64x4_epi64(s[lane], 1);
    }
    transpose4x4(low[0], low[1], low[2], low[3]);
    transpose4x4(high[0], high[1], high[2], high[3]);
    for (unsigned instance = 0; instance < 4; ++instance) {
        storeRow(outputs[instance], low[instance]);
        storeRow(outputs[4 + instance], high[instance]);
    }
}

void firstLanesOfCounterStates(const uint64_t* base, unsigned counterLane, uint64_t first, uint64_t* firstLanes,
                               size_t count) noexcept {
    firstLanesOfCounterStatesSimd<Avx512Operations>(base, counterLane, first, firstLanes, count);
}

void shake256OneBlock(const uint8_t* const* inputs, unsigned lanes, uint8_t* const* outputs) noexcept {
    switch (lanes) {
        case 4: return shake256OneBlockOf<4>(inputs, outputs);
        case 8: return shake256OneBlockOf<8>(inputs, outputs);
        case 12: return shake256OneBlockOf<12>(inputs, outputs);
        default: return shake256OneBlockOf<16>(inputs, outputs);
    }
}

}  // namespace

const KeccakParallelForm kKeccakAvx512 = {"avx512", 8, &permute, &shake256OneBlock, &firstLanesOfCounterStates};

}  // namespace orvane

#else

namespace orvane {

// No AVX-512 outside x86; cpuHasAvx512() is false there, so this is never chosen.
const KeccakParallelForm kKeccakAvx512 = kKeccakPortable;

}  // namespace orvane

#endif
