// The memory profile of a difficulty: compact bits -> dataset size (MiB) and
// RAM-walk steps. These are consensus rules shared by the engine, the block
// model and the chain state, so they are exact integer arithmetic defined
// once, inline, here. Pure functions: no state, no lock, no failure.
#pragma once

#include <algorithm>
#include <cstdint>

namespace OrvanePoWOrV {

struct ScalingRules {
    uint32_t baseBits;        // at or below this difficulty the profile is the base one
    uint32_t baseRamMB;       // dataset size of the base profile
    uint32_t baseSteps;       // walk steps of the base profile
    uint32_t maxRamMB;        // dataset size cap
    uint32_t maxSteps;        // walk steps cap
    int32_t levelMultiplier;  // level units per step of the compact exponent
    int32_t mantissaShift;    // right shift of the mantissa distance
    int32_t scalingDivisor;   // growth divisor, used multiplied by 1000
    int32_t ramCoeffMilli;    // growth coefficient in thousandths

    constexpr bool operator==(const ScalingRules&) const = default;
};

namespace detail {

inline constexpr int32_t kHardestLevel = 10000;

// The difficulty level of the bits, or nothing when the profile is the base one.
[[nodiscard]] constexpr bool difficultyLevel(uint32_t bits, const ScalingRules& rules, int32_t& level) noexcept {
    const uint32_t exponent = bits >> 24;
    const uint32_t mantissa = bits & 0xffffffu;
    if (mantissa == 0 || exponent < 3) {
        level = kHardestLevel;
        return true;
    }
    const uint32_t baseExponent = rules.baseBits >> 24;
    const uint32_t baseMantissa = rules.baseBits & 0xffffffu;
    if (baseMantissa == 0 || baseExponent < 3) return false;

    int32_t mantissaTerm = baseMantissa > mantissa
                               ? static_cast<int32_t>((baseMantissa - mantissa) >> rules.mantissaShift)
                               : -static_cast<int32_t>((mantissa - baseMantissa) >> rules.mantissaShift);
    mantissaTerm = std::clamp(mantissaTerm, -32, 32);

    const int32_t computed =
        (static_cast<int32_t>(baseExponent) - static_cast<int32_t>(exponent)) * rules.levelMultiplier + mantissaTerm;
    if (computed <= 0) return false;
    level = std::min(computed, kHardestLevel);
    return true;
}

// Dataset size before the cap: base + coefficient x level x base / divisor.
[[nodiscard]] constexpr int64_t uncappedRamMiB(int32_t level, const ScalingRules& rules) noexcept {
    const int64_t extra = (static_cast<int64_t>(rules.ramCoeffMilli) * level * rules.baseRamMB) /
                          (static_cast<int64_t>(rules.scalingDivisor) * 1000);
    return static_cast<int64_t>(rules.baseRamMB) + extra;
}

}  // namespace detail

// Dataset size in MiB for the compact bits.
[[nodiscard]] constexpr uint32_t ramBufferMiB(uint32_t bits, const ScalingRules& rules) noexcept {
    int32_t level = 0;
    if (!detail::difficultyLevel(bits, rules, level)) return rules.baseRamMB;
    const int64_t total = detail::uncappedRamMiB(level, rules);
    if (total < rules.baseRamMB) return rules.baseRamMB;
    return static_cast<uint32_t>(std::min<int64_t>(total, rules.maxRamMB));
}

// RAM-walk steps for the compact bits: linear in the uncapped size between
// the base and the cap.
[[nodiscard]] constexpr uint32_t ramWalkSteps(uint32_t bits, const ScalingRules& rules) noexcept {
    int32_t level = 0;
    if (!detail::difficultyLevel(bits, rules, level)) return rules.baseSteps;
    const int64_t total = detail::uncappedRamMiB(level, rules);
    if (total > rules.maxRamMB) return rules.maxRamMB > rules.baseRamMB ? rules.maxSteps : rules.baseSteps;
    if (total <= rules.baseRamMB) return rules.baseSteps;
    const int64_t span = static_cast<int64_t>(total - rules.baseRamMB) *
                         (static_cast<int64_t>(rules.maxSteps) - rules.baseSteps);
    return rules.baseSteps + static_cast<uint32_t>(span / (static_cast<int64_t>(rules.maxRamMB) - rules.baseRamMB));
}

}  // namespace OrvanePoWOrV
