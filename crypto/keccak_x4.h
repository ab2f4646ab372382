// Four Keccak-f[1600] permutations at once over a lane-interleaved state:
// lane l of instance i is words[4 * l + i], so one 256-bit register holds the
// same lane of all four. Each form (portable; AVX2 and AVX-512VL where the CPU
// has them) gives the same bytes; the fastest is chosen at run time, once.
// The forms are constant tables: nothing here changes after start-up.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

struct alignas(32) KeccakX4State {
    uint64_t words[100];
};

struct KeccakX4Form {
    const char* name;  // "portable", "avx2", "avx512"
    // Permutes the four instances in place.
    void (*permute)(KeccakX4State& state) noexcept;
    // SHAKE256 of four inputs of `lanes` 8-byte lanes each (a multiple of 4,
    // at most 16: one block), writing the first 32 bytes of each output.
    // Outputs may overlap inputs.
    void (*shake256OneBlock)(const uint8_t* const inputs[4], unsigned lanes, uint8_t* const outputs[4]) noexcept;
};

// Runs on any CPU: four calls of the scalar keccakf.
extern const KeccakX4Form kKeccakX4Portable;
// Only where cpuHasAvx2() is true.
extern const KeccakX4Form kKeccakX4Avx2;
// Only where cpuHasAvx512() is true: AVX-512F and VL on 256-bit registers.
extern const KeccakX4Form kKeccakX4Avx512;

// True when this CPU (and its operating system) can run the AVX2 form.
[[nodiscard]] bool cpuHasAvx2() noexcept;

// True when this CPU (and its operating system) can run the AVX-512 form.
[[nodiscard]] bool cpuHasAvx512() noexcept;

// The fastest form this CPU runs.
[[nodiscard]] const KeccakX4Form& bestKeccakX4() noexcept;

// Every form this CPU runs, portable first and the fastest last; for tests
// and benchmarks that compare them.
[[nodiscard]] std::vector<const KeccakX4Form*> availableKeccakX4();

}  // namespace orvane
