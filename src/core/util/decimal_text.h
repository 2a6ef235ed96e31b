#pragma once
// The one way a decimal number may be written wherever the engine reads one
// from text (a Crawl-delay value, the number that chooses a plural form).

#include <string_view>

namespace korvex {

// Whether `text` is, whole: an optional "+" or "-", then "inf", "infinity" or
// "nan" in any case, or digits with an optional fraction (at least one digit
// on one side of the point) and an optional exponent ("e" or "E", optional
// sign, at least one digit). No white space anywhere.
bool is_decimal_text(std::string_view text);

}  // namespace korvex
