/*
 * Checks is_decimal_text against a table of whole strings. It accepts an optional sign, digits on
 * at least one side of the point, an exponent that itself needs digits, and the words INF,
 * Infinity and nan as written. It refuses padding, commas, hex, doubled signs and partial words.
 */
#include "util/decimal_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvex {
namespace {

TEST(DecimalText, AcceptsOnlyWholeDecimalNumbers) {
  struct Case {
    std::string_view text;
    bool decimal;
  };
  const Case cases[] = {
      {"0", true},      {"+12", true},    {"-1.5", true},    {"5.", true},     {".5", true},
      {"1e10", true},   {"1E-3", true},   {"2.5e+7", true},  {"INF", true},    {"-Infinity", true},
      {"nan", true},    {"", false},      {"+", false},      {".", false},     {"e5", false},
      {"1e", false},    {"1e+", false},   {" 1", false},     {"1 ", false},    {"1,5", false},
      {"0x10", false},  {"++1", false},   {"infin", false},  {"1.2.3", false}, {"\xEF\xBC\x91", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(is_decimal_text(c.text), c.decimal);
  }
}

}  // namespace
}  // namespace korvex
