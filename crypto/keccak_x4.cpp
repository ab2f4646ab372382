#include "crypto/keccak_x4.h"

#include "crypto/keccak.h"

namespace orvane {

void keccakfX4Portable(KeccakX4State& state) noexcept {
    for (unsigned instance = 0; instance < 4; ++instance) {
        uint64_t lanes[25];
        for (unsigned lane = 0; lane < 25; ++lane) lanes[lane] = state.words[4 * lane + instance];
        keccakf(lanes);
        for (unsigned lane = 0; lane < 25; ++lane) state.words[4 * lane + instance] = lanes[lane];
    }
}

bool cpuHasAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

KeccakX4Permutation bestKeccakX4() noexcept {
    static const KeccakX4Permutation best = cpuHasAvx2() ? &keccakfX4Avx2 : &keccakfX4Portable;
    return best;
}

}  // namespace orvane
