// Several Keccak-f[1600] permutations at once over a lane-interleaved state:
// with `width` instances, lane l of instance i is words[width * l + i], so one
// vector register holds the same lane of every instance. The forms (portable
// and AVX2 four wide, AVX-512 eight wide) give the same bytes; the fastest
// this CPU runs is chosen at run time, once. The forms are constant tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr unsigned kMaxKeccakWidth = 8;

struct alignas(64) KeccakParallelState {
    uint64_t words[25 * kMaxKeccakWidth];
};

struct KeccakParallelForm {
    const char* name;  // "portable", "avx2", "avx512"
    unsigned width;    // instances per call: 4 or 8
    // Permutes the `width` instances in place.
    void (*permute)(KeccakParallelState& state) noexcept;
    // SHAKE256 of `width` inputs of `lanes` 8-byte lanes each (a multiple of
    // 4, at most 16: one block), writing the first 32 bytes of each output.
    // Outputs may overlap inputs; a null output marks an unused instance,
    // whose result is dropped (and which the portable form does not compute).
    void (*shake256OneBlock)(const uint8_t* const* inputs, unsigned lanes, uint8_t* const* outputs) noexcept;
    // Lane 0 after the permutation of `count` states that equal `base` (25
    // lanes) except lane `counterLane` (below 25), which holds first + k in
    // state k: firstLanes[k] gets state k's lane 0. For many one-block
    // messages that differ only in a counter: no interleaved state is filled
    // or read back, which made `permute` a quarter slower for this.
    void (*firstLanesOfCounterStates)(const uint64_t* base, unsigned counterLane, uint64_t first,
                                      uint64_t* firstLanes, size_t count) noexcept;
};

// Runs on any CPU: the scalar keccakf, four instances a call.
extern const KeccakParallelForm kKeccakPortable;
// Four instances in 256-bit registers; only where cpuHasAvx2() is true.
extern const KeccakParallelForm kKeccakAvx2;
// Eight instances in 512-bit registers; only where cpuHasAvx512() is true.
extern const KeccakParallelForm kKeccakAvx512;

// True when this CPU (and its operating system) can run the AVX2 form.
[[nodiscard]] bool cpuHasAvx2() noexcept;

// True when this CPU (and its operating system) can run the AVX-512 form.
[[nodiscard]] bool cpuHasAvx512() noexcept;

// The fastest form this CPU runs.
[[nodiscard]] const KeccakParallelForm& bestKeccakParallel() noexcept;

// Every form this CPU runs, portable first and the fastest last; for tests
// and benchmarks that compare them.
[[nodiscard]] std::vector<const KeccakParallelForm*> availableKeccakParallel();

}  // namespace orvane
