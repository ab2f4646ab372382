/*
 * Turns block bits into work, adds it up and converts between numbers and decimal text; text is
 * checked to be all digits before it reaches the big-integer parser.
 */
#include "chain/forks/CumulativeWork.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chain/validation/Difficulty.h"

namespace CumulativeWork {
namespace {

bool allDigits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Work valueOf(std::string_view text) {
    if (!allDigits(text)) throw std::invalid_argument("Cumulative work must be decimal digits");
    // Boost reads a leading 0 as an octal prefix: drop leading zeros first.
    const size_t first = text.find_first_not_of('0');
    // Text of zeros alone, such as "000", leaves no digit to parse, so it is answered here; "0042"
    // goes on as "42".
    if (first == std::string_view::npos) return 0;
    return Work(std::string(text.substr(first)));
}

}  // namespace

Work blockWork(const Block& block) { return Difficulty::workOfBits(block.getBits()); }

Work chainWork(const std::vector<Block>& blocks) {
    Work total = 0;
    for (const Block& block : blocks) total += blockWork(block);
    return total;
}

std::string toDecimal(const Work& work) { return work.str(); }

bool isPositiveDecimal(std::string_view text) noexcept {
    return allDigits(text) && std::any_of(text.begin(), text.end(), [](char c) { return c != '0'; });
}

// Compared by value, since text order would put "9" above "10".
int compare(std::string_view a, std::string_view b) { return valueOf(a).compare(valueOf(b)); }

}  // namespace CumulativeWork
