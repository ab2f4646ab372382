// The engine context: header, bits, target and GPU choice of the mining round.
#include <algorithm>
#include <iostream>

#include "pow/poworv_engine.h"

namespace PoWOrV {

std::vector<uint8_t> g_header;
uint32_t g_bits = 0;
Hash32 g_target{};
int g_deviceIndex = 0;
// Recursive because locked functions call each other: gpuInitPersistent holds it while
// gpuShutdownPersistent and gpuHashOfOneNonce lock it again.
std::recursive_mutex g_contextMutex;

Hash32 expandTarget(uint32_t bits) noexcept {
    Hash32 target{};
    const uint32_t exponent = bits >> 24;
    const uint32_t mantissa = bits & 0xffffffu;  // the sign bit is a plain mantissa bit here
    // Short exponents shift low mantissa bytes out: 0x02123456 leaves 0x1234, stored in bytes 30
    // and 31.
    if (exponent <= 3) {
        const uint32_t value = mantissa >> (8 * (3 - exponent));
        target[29] = static_cast<uint8_t>(value >> 16);
        target[30] = static_cast<uint8_t>(value >> 8);
        target[31] = static_cast<uint8_t>(value);
    } else if (exponent <= 32) {
        // The exponent is the length of the number in bytes, so 0x1d00ffff puts 00 ff ff at bytes
        // 3 to 5. Exponent 32 starts at byte 0, the highest that fits.
        target[32 - exponent] = static_cast<uint8_t>(mantissa >> 16);
        target[33 - exponent] = static_cast<uint8_t>(mantissa >> 8);
        target[34 - exponent] = static_cast<uint8_t>(mantissa);
    }
    return target;
}

// Byte 0 is the most significant, so lexicographic order is numeric order. A hash equal to the
// target passes.
bool meetsTarget(const Hash32& hash, const Hash32& target) noexcept {
    return !std::lexicographical_compare(target.begin(), target.end(), hash.begin(), hash.end());
}

std::recursive_mutex& getContextMutex() noexcept { return g_contextMutex; }

void init(const std::vector<uint8_t>& header) {
    std::lock_guard lock(g_contextMutex);
    g_header = header;
}

// Bits and target change under one lock, so no reader holding the mutex sees one without the
// other.
void setDifficulty(uint32_t bits) {
    std::lock_guard lock(g_contextMutex);
    g_bits = bits;
    g_target = expandTarget(bits);
}

void setGPUDevice(int index) {
    std::lock_guard lock(g_contextMutex);
    g_deviceIndex = index;
    std::cerr << "[PoWOrV] GPU device index set to: " << index << '\n';
}

Hash32 getCurrentTarget() {
    std::lock_guard lock(g_contextMutex);
    return g_target;
}

bool isValidHash(const Hash32& hash) {
    std::lock_guard lock(g_contextMutex);
    return meetsTarget(hash, g_target);
}

}  // namespace PoWOrV
