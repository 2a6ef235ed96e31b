/*
 * Decodes, checks and re-encodes UTF-8 by the well-formed byte sequence ranges, and builds
 * trimming, splitting, counting and case helpers on top of that. Validation, lossy decoding,
 * lower-casing and the ASCII prefix scan test whole words or the whole text for ASCII first, so
 * pure ASCII input skips the per-sequence decoding. `sequence_at` finds either a well-formed
 * sequence or its maximal invalid subpart, and the decoders turn the invalid subpart into one
 * U+FFFD. Lower-casing goes through one ICU case map, opened by the process-init hook registered
 * here.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "util/ascii.h"
#include "util/process_init.h"

namespace korvex::unicode {

namespace {

// Stands for each maximal invalid subpart in the decoders, and for out-of-range values in
// append_utf8.
constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii(unsigned char c) { return c < 0x80; }

// The length of the leading run of ASCII bytes, eight bytes at a time.
std::size_t ascii_prefix(std::string_view text) {
  // A byte of the word is non-ASCII exactly when its top bit is set.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    // memcpy reads eight bytes with no alignment requirement on `text.data() + pos`.
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHighBits) != 0) break;
  }
  while (pos < text.size() && is_ascii(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

bool all_ascii(std::string_view text) { return ascii_prefix(text) == text.size(); }

// Only A..Z change; bytes of 0x80 and above are never in that range and pass through.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `pos`, or the length of its
// maximal invalid subpart (at least 1) with `valid` false. The accepted ranges
// are those of the Unicode well-formed byte sequence table: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::size_t sequence_at(std::string_view text, std::size_t pos, bool& valid) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need;
  // Only the second byte has a narrowed range: E0 needs A0..BF (no overlongs), ED allows 80..9F
  // (no surrogates), F0 needs 90..BF (no overlongs), and F4 allows 80..8F (nothing above
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4;
    hi = 0x8F;
  } else {
    valid = false;  // continuation byte, C0, C1 or F5..FF: never starts a sequence
    return 1;
  }
  std::size_t len = 1;
  // Stops at the end of text or at the first byte out of range; `len` is then the maximal invalid
  // subpart. Example: E1 80 41 stops at 41 with len 2, so E1 80 gives one U+FFFD and 'A' follows.
  for (; len < need; ++len) {
    if (pos + len >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[pos + len]);
    const unsigned char l = len == 1 ? lo : 0x80;
    const unsigned char h = len == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  valid = len == need;
  return len;
}

// Precondition: `len` is the length of a valid sequence from sequence_at. Example: C3 A9 gives
// (0x03<<6)|0x29 = U+00E9.
char32_t decode_valid(std::string_view text, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Case mapping with the root locale, so the result never depends on the
// process locale (no Turkish or Lithuanian special rules).
// Made as the library initialises; lives for the whole process.
constinit MadeAtInit<const UCaseMap> g_root_case_map{"the root case map"};

// The is_made check makes a second call do nothing; an allocation failure in ICU surfaces as
// std::bad_alloc rather than as a runtime_error.
void make_root_case_map() {
  if (g_root_case_map.is_made()) return;
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status) || m == nullptr) throw std::runtime_error("cannot open the root case map");
  g_root_case_map.set(m);
}

[[maybe_unused]] const bool kCaseMapInit = register_process_init(InitRank::case_map, make_root_case_map);

const UCaseMap* root_case_map() { return &*g_root_case_map; }

}  // namespace

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return ascii::is_space(cp);
  // Values above U+10FFFF are not code points and are rejected before they reach ICU.
  if (cp > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return ascii::is_alnum(cp);
  }
  if (cp > 0x10FFFF) return false;
  const auto c = static_cast<UChar32>(cp);
  // Letters and marks with the Alphabetic property pass here; digits and other numbers are matched
  // by their general category.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Invalid bytes read as U+FFFD, which is no white space, so they are kept.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!ascii::is_space(c)) break;
      ++pos;
      continue;
    }
    // Decodes from a copy of pos, so pos moves only past a code point that is white space.
    // Example: "\xC2\xA0x" skips U+00A0 and returns "x".
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!ascii::is_space(c)) break;
      --end;
      continue;
    }
    // Same approach backwards: `end` moves only when the code point ending there is white space.
    std::size_t start = end;
    if (!is_white_space(previous_code_point(text, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means the scan is between pieces.
  std::size_t piece_start = std::string_view::npos;
  while (pos < text.size()) {
    // The position before decoding, so a piece ends at the first byte of the white-space code
    // point that follows it.
    const std::size_t at = pos;
    const bool space = is_white_space(next_code_point(text, pos));
    if (space) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(text.substr(piece_start, at - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = at;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string to_lower(std::string_view text) {
  if (all_ascii(text)) return ascii_lower(text);
  // Keeps the buffer size, about 1.5 times the text plus 8, inside the int32_t lengths that ICU
  // takes.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) throw std::length_error("text too long to lower-case");
  // Full lower-case mapping may grow the text (U+0130 becomes two code points).
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    // On overflow ICU returns the length it needs, so the second attempt gets an exact buffer.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::runtime_error("lower-casing failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Reached only if the exact-size retry overflows too.
  throw std::runtime_error("lower-casing failed");
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A..Z must match exactly, so non-ASCII letters never match case-insensitively.
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each well-formed code point has exactly one non-continuation byte. Example: C3 A9 21 ("é!")
  // counts 2.
  for (char c : text) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::size_t byte_offset_of_char(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Returns the offset of the lead byte of character `chars`. Example: "é!" with chars=1 skips
    // A9 and returns 2.
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

std::string_view take_chars(std::string_view text, std::size_t chars) {
  return text.substr(0, byte_offset_of_char(text, chars));
}

std::size_t byte_order_mark_size(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.starts_with(kMark) ? kMark.size() : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  // The ASCII prefix is skipped eight bytes at a time before the per-sequence loop.
  std::size_t pos = ascii_prefix(bytes);
  while (pos < bytes.size()) {
    if (is_ascii(static_cast<unsigned char>(bytes[pos]))) {
      ++pos;
      continue;
    }
    bool valid = false;
    const std::size_t len = sequence_at(bytes, pos, valid);
    if (!valid) return false;
    pos += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (all_ascii(bytes)) return std::string(bytes);
  std::string out;
  // A single invalid byte becomes three bytes (EF BF BD), so the output can outgrow the input; the
  // extra capacity reserved is only a starting size.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (is_ascii(static_cast<unsigned char>(bytes[pos]))) {
      out.push_back(bytes[pos++]);
      continue;
    }
    bool valid = false;
    const std::size_t len = sequence_at(bytes, pos, valid);
    if (valid) {
      out.append(bytes.substr(pos, len));
    } else {
      // One replacement for the whole invalid subpart, because `len` spans all of it.
      append_utf8(out, kReplacement);
    }
    pos += len;
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // The loops in this file call it only while pos < size.
  if (pos >= text.size()) throw std::out_of_range("next_code_point past the end of the text");
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  bool valid = false;
  const std::size_t len = sequence_at(text, pos, valid);
  const char32_t cp = valid ? decode_valid(text, pos, len) : kReplacement;
  pos += len;
  return cp;
}

bool next_valid_code_point(std::string_view text, std::size_t& pos, char32_t& cp) {
  if (pos >= text.size()) throw std::out_of_range("next_valid_code_point past the end of the text");
  bool valid = false;
  // ASCII bytes are handled by sequence_at's first branch; `pos` is written only on success.
  const std::size_t len = sequence_at(text, pos, valid);
  if (!valid) return false;
  cp = decode_valid(text, pos, len);
  pos += len;
  return true;
}

char32_t previous_code_point(std::string_view text, std::size_t& end) {
  if (end == 0 || end > text.size()) throw std::out_of_range("previous_code_point outside the text");
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) {
    --end;
    return last;
  }
  // Back up over at most three continuation bytes to a lead byte.
  std::size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
  bool valid = false;
  const std::size_t len = sequence_at(text, lead, valid);
  // The sequence must end exactly at `end`. Example: for "a\xA9" with end=2, the walk reaches 'a',
  // whose length 1 does not reach 2, so only one byte is stepped back and U+FFFD is returned.
  if (valid && lead + len == end) {
    end = lead;
    return decode_valid(text, lead, len);
  }
  --end;
  return kReplacement;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: U+20AC gives E2, then 0x80|0x02 = 82, then 0x80|0x2C = AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace korvex::unicode
