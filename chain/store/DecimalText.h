// Decimal numbers as the chain store keeps them: heights, the tip record and
// the total mined supply are stored as plain decimal text. Reading is strict
// about the end of the text (nothing may follow the number) and lenient about
// its start, as the standard string-to-integer conversions are. Pure.
#pragma once

#include <cstdint>
#include <string_view>

enum class DecimalParse {
    Ok,
    NoDigits,            // no number at the start of the text
    OutOfRange,          // digits beyond the 64-bit range
    TrailingCharacters,  // something follows the number
};

// Reads optional leading white space, one optional sign and decimal digits
// that must take up the rest of `text`. `value` is set only on Ok.
[[nodiscard]] DecimalParse parseWholeDecimal(std::string_view text, int64_t& value) noexcept;
