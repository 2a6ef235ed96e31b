/*
 * Decides whether a whole text is a decimal number by walking it once with one index: an optional
 * sign, then either a named value or digits with an optional fraction and exponent.
 */
#include "util/decimal_text.h"

#include <cstddef>

#include "util/ascii.h"
#include "util/unicode.h"

namespace korvex {
namespace {


}  // namespace

bool is_decimal_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view body = text.substr(i);
  if (unicode::equals_ignore_ascii_case(body, "inf") || unicode::equals_ignore_ascii_case(body, "infinity") ||
      unicode::equals_ignore_ascii_case(body, "nan")) {
    return true;
  }
  // Counts digits on both sides of the point, so ".5" and "5." pass but "." fails.
  std::size_t digits = 0;
  while (i < text.size() && ascii::is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && ascii::is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && ascii::is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Any character left over, such as a space, makes it false; "-.5e+3" reaches the end and passes.
  return i == text.size();
}

}  // namespace korvex
