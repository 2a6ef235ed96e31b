#include "cli/terminal_text.h"

#include <cstdint>

#include "util/unicode.h"

namespace korvex::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, std::string_view prefix, unsigned char value) {
  out += prefix;
  out += kHex[value >> 4];
  out += kHex[value & 0x0f];
}

// The length of the UTF-8 character a lead byte starts; 0 for a byte that
// starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

bool is_plain(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n'; }

}  // namespace

std::string terminal_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::string(text);

  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_plain(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {  // C0 controls and DEL
      append_escape(out, "\\x", c);
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(c);
    if (length == 0 || length > text.size() - i || !unicode::is_valid_utf8(text.substr(i, length))) {
      append_escape(out, "\\x", c);
      ++i;
      continue;
    }
    // U+0080 to U+009F: the lead byte C2 and a second byte below A0.
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      append_escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
    } else {
      out += text.substr(i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace korvex::cli
