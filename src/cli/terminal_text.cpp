/*
 * Escapes text for a terminal in one pass. Runs of printable ASCII, tab, line feed and valid UTF-8
 * at or above U+00A0 pass on as slices of the input, and every other byte or code point goes out
 * as a hex escape. The pieces go to a type-erased callback, so the core allocates nothing, and
 * terminal_text builds a string on top of it.
 */
#include "cli/terminal_text.h"

#include <cstdint>

#include "util/unicode.h"

namespace korvex::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_plain(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n'; }

// A character that would reorder what the terminal shows around it.
bool is_bidi_control(char32_t cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

}  // namespace

namespace detail {

void put_terminal_text(std::string_view text, void* sink, void (*put)(void* sink, std::string_view piece)) {
  // "\x" and two digits, or "\u" and four.
  char escape[6] = {'\\'};
  auto put_escape = [&](char kind, char32_t value, int digits) {
    escape[1] = kind;
    for (int d = 0; d < digits; ++d) escape[2 + d] = kHex[(value >> (4 * (digits - 1 - d))) & 0x0f];
    put(sink, std::string_view(escape, static_cast<std::size_t>(2 + digits)));
  };
  std::size_t plain_from = 0;
  auto put_plain = [&](std::size_t to) {
    if (to > plain_from) put(sink, text.substr(plain_from, to - plain_from));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_plain(c)) {
      ++i;
      continue;
    }
    std::size_t after = i;
    char32_t cp = 0;
    if (c >= 0x80 && unicode::next_valid_code_point(text, after, cp)) {
      if (cp >= 0xa0 && !is_bidi_control(cp)) {
        i = after;
        continue;
      }
      put_plain(i);
      put_escape('u', cp, 4);
      i = after;
    } else {  // C0 controls, DEL and stray bytes
      put_plain(i);
      put_escape('x', c, 2);
      ++i;
    }
    // The next plain slice starts after the escape.
    plain_from = i;
  }
  // Flushes the trailing plain run, or the whole text when nothing needed escaping.
  put_plain(text.size());
}

}  // namespace detail

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  put_terminal_text(text, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace korvex::cli
