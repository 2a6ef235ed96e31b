/*
 * Checks that the ASCII helpers accept only ASCII. parse_unsigned takes at most one plus sign and
 * then digits, and gives nothing for empty, signed, padded or overflowing text, while the
 * character tests reject every byte or code point above ASCII shown.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvex::ascii {
namespace {

TEST(Ascii, ParseUnsignedTakesAnOptionalPlusThenDigitsOnly) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},  {"+7", 7}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"++1", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // UINT64_MAX is 18446744073709551615, so one more must fail; the uint32 check does the same at
    // 4294967296, showing that the limit follows the template type.
    EXPECT_EQ(parse_unsigned<std::uint64_t>(text), want);
  }
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
}

TEST(Ascii, BytesAndCodePointsBeyondAsciiAreNeitherDigitsNorLetters) {
  for (const char c : {'\xB2', '\xC3', '\xFF'}) {
    EXPECT_FALSE(is_digit(c) || is_alpha(c) || is_hex_digit(c));
  }
  EXPECT_FALSE(is_digit(U'\u0663'));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(is_alpha(U'\u00E9'));
  EXPECT_TRUE(is_hex_digit('F') && is_hex_digit('a') && !is_hex_digit('g'));
}

}  // namespace
}  // namespace korvex::ascii
