/*
 * Turns block targets into exact integer work, sums it, and converts totals to and from decimal
 * text. Malformed text makes compare throw, while isPositiveDecimal just answers false.
 */
#include "chain/CumulativeWork.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace CumulativeWork {
namespace {

bool allDigits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Work valueOf(std::string_view text) {
    if (!allDigits(text)) throw std::invalid_argument("Cumulative work must be decimal digits");
    // Boost reads a leading 0 as an octal prefix: drop leading zeros first.
    const size_t first = text.find_first_not_of('0');
    // For "000" there is no digit to start from, and substr(npos) would throw std::out_of_range.
    if (first == std::string_view::npos) return 0;
    return Work(std::string(text.substr(first)));
}

// The 64 hex characters of a target read as a big-endian number.
Work targetOf(const std::string& hex) {
    Work value = 0;
    for (const char c : hex) {
        // The last branch takes A to F, so the input must be hex digits only: "1f" gives 1, then
        // 16 + 15 = 31.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace

Work blockWork(const Block& block) {
    const Work target = targetOf(Block::bitsToTarget(block.getBits()));
    if (target == 0) return 0;
    // The numerator needs 257 bits. A target of 2^255 - 1 gives 2.
    return (Work(1) << 256) / (target + 1);
}

Work chainWork(const std::vector<Block>& blocks) {
    Work total = 0;
    for (const Block& block : blocks) total += blockWork(block);
    return total;
}

std::string toDecimal(const Work& work) { return work.str(); }

bool isPositiveDecimal(std::string_view text) noexcept {
    return allDigits(text) && std::any_of(text.begin(), text.end(), [](char c) { return c != '0'; });
}

// By value "10" is above "9", though as text it sorts below.
int compare(std::string_view a, std::string_view b) { return valueOf(a).compare(valueOf(b)); }

}  // namespace CumulativeWork
