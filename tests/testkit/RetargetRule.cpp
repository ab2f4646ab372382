/*
 * Works out the compact bits of the next block from the chain alone. nextBits repeats the last
 * block's bits except at an interval boundary, where retargetBits measures the interval between
 * two medians, scales the target and packs it with compactOf. The vector index is taken as the
 * height, so a chain must start at its genesis block.
 */
#include "testkit/RetargetRule.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

#include "consensus/ChainIdentity.h"

namespace orvane::testkit {
namespace {

using boost::multiprecision::cpp_int;

constexpr int32_t kInterval = Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS;
constexpr int64_t kTargetTimespan = int64_t{kInterval} * Block::TARGET_BLOCK_TIME_SECONDS;  // 604800 s
// The bounds are 151200 s and 2419200 s.
constexpr int64_t kMinTimespan = kTargetTimespan / 4;
constexpr int64_t kMaxTimespan = kTargetTimespan * 4;

cpp_int targetOf(uint32_t bits) { return cpp_int("0x" + Block::bitsToTarget(bits)); }

// The compact form of a target below 2^256: the first three bytes from its
// first non-zero byte, shifted one byte further when the top bit is set.
uint32_t compactOf(const cpp_int& target) {
    std::vector<uint8_t> significant;
    // export_bits writes the most significant byte first without leading zeros, so the left is
    // padded to 32 bytes. A target over 32 bytes would make that subtraction wrap.
    export_bits(target, std::back_inserter(significant), 8);
    std::vector<uint8_t> bytes(32 - significant.size(), 0);
    bytes.insert(bytes.end(), significant.begin(), significant.end());

    const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
    if (first == bytes.end()) return 0;
    const uint32_t i = static_cast<uint32_t>(first - bytes.begin());
    uint32_t mantissa = uint32_t{bytes[i]} << 16;
    if (i + 1 < 32) mantissa |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < 32) mantissa |= bytes[i + 2];
    // With ff ff 00 starting at i = 3 the mantissa is 0xffff00. Its top bit is set, so the result
    // is 30 << 24 | 0x00ffff = 0x1e00ffff.
    if (mantissa & 0x800000u) return ((33 - i) << 24) | (mantissa >> 8);
    return ((32 - i) << 24) | mantissa;
}

}  // namespace

int64_t medianTimePast(const std::vector<Block>& chain, int32_t height) {
    if (height < 0 || static_cast<size_t>(height) >= chain.size()) {
        throw std::out_of_range("no block at height " + std::to_string(height));
    }
    std::vector<int64_t> times;
    for (int32_t h = std::max(0, height - 10); h <= height; ++h) times.push_back(chain[h].timestamp);
    std::sort(times.begin(), times.end());
    // At height 3 there are four times and index 2 picks the third smallest.
    return times[times.size() / 2];
}

uint32_t retargetBits(const std::vector<Block>& chain) {
    const int32_t last = static_cast<int32_t>(chain.size()) - 1;
    const int32_t next = last + 1;
    // An empty chain gives next = 0 and is refused too.
    if (next <= 0 || next % kInterval != 0) {
        throw std::invalid_argument("no retarget at height " + std::to_string(next));
    }

    // For last = 4031 this is 2016, the first block of the closing interval.
    const int32_t first = last - (kInterval - 1);
    const int64_t lastTime = medianTimePast(chain, last);
    const int64_t firstTime = last == kInterval - 1 ? ChainIdentity::GENESIS_TIMESTAMP : medianTimePast(chain, first);
    const int64_t actual = std::max<int64_t>(1, lastTime - firstTime);
    // A zero or negative span ends at the lower bound, so the target falls to a quarter at the
    // least.
    const int64_t clamped = std::clamp(actual, kMinTimespan, kMaxTimespan);

    // The easiest target caps the result, so it always fits 256 bits.
    const cpp_int scaled = targetOf(chain.back().bits) * clamped / kTargetTimespan;
    return compactOf(std::min(scaled, targetOf(Block::HARDCORE_BITS)));
}

uint32_t nextBits(const std::vector<Block>& chain) {
    if (chain.empty()) throw std::invalid_argument("no chain to extend");
    // The size equals the next block's height: 2016 blocks end at height 2015.
    if (chain.size() % kInterval == 0) return retargetBits(chain);
    return chain.back().bits;
}

}  // namespace orvane::testkit
