// Four Keccak-f[1600] permutations at once over a lane-interleaved state:
// lane l of instance i is words[4 * l + i], so one 256-bit register holds the
// same lane of all four. The AVX2 form is chosen at run time where the CPU has
// it; the portable form gives the same bytes everywhere. Stateless functions.
#pragma once

#include <cstdint>

namespace orvane {

struct alignas(32) KeccakX4State {
    uint64_t words[100];
};

// Permutes the four instances in place.
using KeccakX4Permutation = void (*)(KeccakX4State&) noexcept;

// Four calls of the scalar keccakf; runs on any CPU.
void keccakfX4Portable(KeccakX4State& state) noexcept;

// True when this CPU can run keccakfX4Avx2.
[[nodiscard]] bool cpuHasAvx2() noexcept;

// The AVX2 form; must only be called where cpuHasAvx2() is true.
void keccakfX4Avx2(KeccakX4State& state) noexcept;

// The fastest form this CPU runs, decided once.
[[nodiscard]] KeccakX4Permutation bestKeccakX4() noexcept;

}  // namespace orvane
