#pragma once
// Tests on single ASCII characters, and the one reading of an unsigned
// decimal number, for every place that reads a syntax made of ASCII. Bytes
// and code points outside ASCII are never digits or letters here.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace korvex::ascii {

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char32_t c) { return is_digit(c) || is_alpha(c); }
constexpr bool is_hex_digit(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII white space: tab, line feed, vertical tab, form feed, carriage
// return and space, what crawlers strip around a robots.txt field.
constexpr bool is_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// The text without the ASCII white space at its start, at its end, at both.
constexpr std::string_view trim_space_start(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}
constexpr std::string_view trim_space_end(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}
constexpr std::string_view trim_space(std::string_view text) { return trim_space_end(trim_space_start(text)); }

// The value of an unsigned decimal written as an optional "+" and then one or
// more digits, nothing else; nullopt when it is not one or does not fit T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace korvex::ascii
