/*
 * Provides the portable form, which runs the scalar keccakf once per instance, and picks among the
 * portable, AVX2 and AVX-512 forms by asking the CPU. Callers work through the function pointers
 * of the chosen table, whose width tells them how many instances one call handles.
 */
#include "crypto/keccak_parallel.h"

#include <cstring>

#include "crypto/endian.h"
#include "crypto/keccak.h"

namespace orvane {

namespace {

constexpr unsigned kPortableWidth = 4;

// Gathers each instance's lanes, permutes them and scatters them back. Lane 2 of instance 1 is
// words[4 * 2 + 1], that is words[9]; words from 100 on are not touched.
void permutePortable(KeccakParallelState& state) noexcept {
    for (unsigned instance = 0; instance < kPortableWidth; ++instance) {
        uint64_t lanes[25];
        for (unsigned lane = 0; lane < 25; ++lane) lanes[lane] = state.words[kPortableWidth * lane + instance];
        keccakf(lanes);
        for (unsigned lane = 0; lane < 25; ++lane) state.words[kPortableWidth * lane + instance] = lanes[lane];
    }
}

void shake256OneBlockPortable(const uint8_t* const* inputs, unsigned lanes, uint8_t* const* outputs) noexcept {
    // Every input is absorbed before the first output is written, because an output may overlap
    // another instance's input.
    uint64_t states[kPortableWidth][25];
    for (unsigned instance = 0; instance < kPortableWidth; ++instance) {
        if (outputs[instance] == nullptr) continue;
        std::memset(states[instance], 0, sizeof(states[instance]));
        for (unsigned lane = 0; lane < lanes; ++lane) states[instance][lane] = endian::loadLE64(inputs[instance] + 8 * lane);
        // The padding starts right behind the message and ends in the top bit of lane 16, the last
        // of the 136-byte block. With 16 input lanes both land in lane 16, so they are combined by
        // xor.
        states[instance][lanes] ^= 0x1f;
        states[instance][16] ^= 0x8000000000000000ULL;
    }
    for (unsigned instance = 0; instance < kPortableWidth; ++instance) {
        if (outputs[instance] == nullptr) continue;
        keccakf(states[instance]);
        for (unsigned lane = 0; lane < 4; ++lane) endian::storeLE64(outputs[instance] + 8 * lane, states[instance][lane]);
    }
}

void firstLanesOfCounterStatesPortable(const uint64_t* base, unsigned counterLane, uint64_t first,
                                       uint64_t* firstLanes, size_t count) noexcept {
    for (size_t k = 0; k < count; ++k) {
        uint64_t lanes[25];
        // keccakf overwrites its argument, so each state starts from a fresh copy of base.
        std::memcpy(lanes, base, sizeof(lanes));
        lanes[counterLane] = first + k;
        keccakf(lanes);
        firstLanes[k] = lanes[0];
    }
}

}  // namespace

const KeccakParallelForm kKeccakPortable = {"portable", kPortableWidth, &permutePortable, &shake256OneBlockPortable,
                                            &firstLanesOfCounterStatesPortable};

// The compiler's CPU check also asks the operating system (XGETBV) whether it
// saves the wide registers, so a true answer means the form can really run.
// Initialising it first makes the answer right even before main().
bool cpuHasAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool cpuHasAvx512() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // Requiring AVX2 as well means that a CPU offered the AVX-512 form is offered the AVX2 form
    // too.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

std::vector<const KeccakParallelForm*> availableKeccakParallel() {
    std::vector<const KeccakParallelForm*> forms = {&kKeccakPortable};
    if (cpuHasAvx2()) forms.push_back(&kKeccakAvx2);
    if (cpuHasAvx512()) forms.push_back(&kKeccakAvx512);
    return forms;
}

const KeccakParallelForm& bestKeccakParallel() noexcept {
    // The choice is made on the first call, and C++ makes this initialisation thread-safe; later
    // calls return the same table.
    static const KeccakParallelForm& best = cpuHasAvx512() ? kKeccakAvx512 : cpuHasAvx2() ? kKeccakAvx2 : kKeccakPortable;
    return best;
}

}  // namespace orvane
