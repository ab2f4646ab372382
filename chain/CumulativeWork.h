// Cumulative proof of work as the chain state passes it around: the sum over
// blocks of floor(2^256 / (target + 1)), an unsigned integer of unbounded
// width written as decimal text. Pure helpers; no lock.
#pragma once

#include <string_view>

namespace CumulativeWork {

// True for a non-empty run of the digits 0-9 whose value is above 0.
[[nodiscard]] bool isPositiveDecimal(std::string_view text) noexcept;

// The sign of a - b for two decimal texts of the digits 0-9, compared as
// integers of unbounded width (leading zeros do not count). Throws
// std::invalid_argument for any other text.
[[nodiscard]] int compare(std::string_view a, std::string_view b);

}  // namespace CumulativeWork
