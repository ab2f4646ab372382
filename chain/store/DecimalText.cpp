#include "chain/store/DecimalText.h"

#include <charconv>

namespace {

[[nodiscard]] bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[nodiscard]] bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

DecimalParse parseWholeDecimal(std::string_view text, int64_t& value) noexcept {
    size_t start = 0;
    while (start < text.size() && isBlank(text[start])) ++start;
    // from_chars takes a minus sign but no plus sign; a plus must be followed
    // by a digit, so "+-5" is no number.
    if (start < text.size() && text[start] == '+') {
        ++start;
        if (start == text.size() || !isDigit(text[start])) return DecimalParse::NoDigits;
    }
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    int64_t parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (error == std::errc::invalid_argument) return DecimalParse::NoDigits;
    if (error == std::errc::result_out_of_range) return DecimalParse::OutOfRange;
    if (end != last) return DecimalParse::TrailingCharacters;
    value = parsed;
    return DecimalParse::Ok;
}
