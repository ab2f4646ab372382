#include "chain/CumulativeWork.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

namespace CumulativeWork {
namespace {

bool allDigits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

boost::multiprecision::cpp_int valueOf(std::string_view text) {
    if (!allDigits(text)) throw std::invalid_argument("Cumulative work must be decimal digits");
    // Boost reads a leading 0 as an octal prefix: drop leading zeros first.
    const size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    return boost::multiprecision::cpp_int(std::string(text.substr(first)));
}

}  // namespace

bool isPositiveDecimal(std::string_view text) noexcept {
    return allDigits(text) && std::any_of(text.begin(), text.end(), [](char c) { return c != '0'; });
}

int compare(std::string_view a, std::string_view b) { return valueOf(a).compare(valueOf(b)); }

}  // namespace CumulativeWork
