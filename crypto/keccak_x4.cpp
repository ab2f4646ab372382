/*
 * Supplies the scalar fallback for four Keccak states and picks among the forms at run time. The
 * fallback runs keccakf once per instance, either on lanes gathered from the interleaved state or
 * on a padded block it builds itself. The CPU checks guard every reference to a vector form, both
 * in the list and in the single choice.
 */
#include "crypto/keccak_x4.h"

#include <cstring>

#include "crypto/endian.h"
#include "crypto/keccak.h"

namespace orvane {

namespace {

void permutePortable(KeccakX4State& state) noexcept {
    for (unsigned instance = 0; instance < 4; ++instance) {
        uint64_t lanes[25];
        // Lane 3 of instance 2, for example, is words[14].
        for (unsigned lane = 0; lane < 25; ++lane) lanes[lane] = state.words[4 * lane + instance];
        keccakf(lanes);
        for (unsigned lane = 0; lane < 25; ++lane) state.words[4 * lane + instance] = lanes[lane];
    }
}

void shake256OneBlockPortable(const uint8_t* const inputs[4], unsigned lanes, uint8_t* const outputs[4]) noexcept {
    uint64_t states[4][25];
    for (unsigned instance = 0; instance < 4; ++instance) {
        std::memset(states[instance], 0, sizeof(states[instance]));
        for (unsigned lane = 0; lane < lanes; ++lane) states[instance][lane] = endian::loadLE64(inputs[instance] + 8 * lane);
        states[instance][lanes] ^= 0x1f;
        // With 16 input lanes both pads fall in lane 16, giving 0x800000000000001f, so this must
        // be an xor.
        states[instance][16] ^= 0x8000000000000000ULL;
    }
    // A separate loop, because outputs may overlap inputs: writing outputs[0] earlier could change
    // inputs[3] before it was absorbed.
    for (unsigned instance = 0; instance < 4; ++instance) {
        keccakf(states[instance]);
        for (unsigned lane = 0; lane < 4; ++lane) endian::storeLE64(outputs[instance] + 8 * lane, states[instance][lane]);
    }
}

}  // namespace

const KeccakX4Form kKeccakX4Portable = {"portable", &permutePortable, &shake256OneBlockPortable};

// The compiler's CPU check also asks the operating system (XGETBV) whether it
// saves the wide registers, so a true answer means the form can really run.
bool cpuHasAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool cpuHasAvx512() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

std::vector<const KeccakX4Form*> availableKeccakX4() {
    std::vector<const KeccakX4Form*> forms = {&kKeccakX4Portable};
    if (cpuHasAvx2()) forms.push_back(&kKeccakX4Avx2);
    if (cpuHasAvx512()) forms.push_back(&kKeccakX4Avx512);
    return forms;
}

const KeccakX4Form& bestKeccakX4() noexcept {
    // Widest set tested first; the static keeps the first answer for later calls.
    static const KeccakX4Form& best = cpuHasAvx512() ? kKeccakX4Avx512 : cpuHasAvx2() ? kKeccakX4Avx2 : kKeccakX4Portable;
    return best;
}

}  // namespace orvane
