/*
 * Expands compact bits into unbounded integers, so no intermediate product overflows, and packs
 * the result back. A retarget clamps, scales, caps and only then encodes, so the bits match the
 * capped target.
 */
#include "chain/validation/Difficulty.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/ChainHelpers.h"
#include "crypto/hex.h"

namespace Difficulty {

Integer targetFromBits(uint32_t bits) {
    Integer value = 0;
    for (const char c : Block::bitsToTarget(bits)) value = (value << 4) | orvane::hex::digitValue(c);
    return value;
}

uint32_t bitsFromTarget(const Integer& target) {
    if (target < 0 || target >= (Integer(1) << 256)) {
        throw std::invalid_argument("Difficulty target outside 256 bits");
    }
    std::vector<uint8_t> bytes(32, 0);
    Integer rest = target;
    // Filled from the last byte backwards for big-endian order; the range check leaves nothing
    // over after 32 bytes.
    for (size_t i = bytes.size(); i-- > 0;) {
        bytes[i] = static_cast<uint8_t>(rest & 0xff);
        rest >>= 8;
    }
    return ChainHelpers::targetToBits(bytes);
}

Integer workOfBits(uint32_t bits) {
    const Integer target = targetFromBits(bits);
    // Otherwise a zero target would divide by 1 and score 2^256, the highest work possible.
    if (target == 0) return 0;
    return (Integer(1) << 256) / (target + 1);
}

int64_t clampTimespan(int64_t measured) noexcept { return std::clamp(measured, kMinTimespan, kMaxTimespan); }

RetargetResult retarget(uint32_t oldBits, int64_t measured) {
    RetargetResult result;
    result.clampedTimespan = clampTimespan(measured);
    // Multiplying first truncates only once: 302400 seconds halve the target, while 10 seconds
    // clamp to 151200 and quarter it.
    result.target = targetFromBits(oldBits) * result.clampedTimespan / kTargetTimespan;
    const Integer powLimit = targetFromBits(Block::HARDCORE_BITS);
    if (result.target > powLimit) {
        result.target = powLimit;
        result.cappedAtPowLimit = true;
    }
    result.bits = bitsFromTarget(result.target);
    return result;
}

}  // namespace Difficulty
