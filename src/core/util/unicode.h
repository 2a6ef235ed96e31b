#pragma once
// UTF-8 and Unicode helpers. Every trim, split, lower-casing and character
// count in the engine goes through here; pure ASCII input takes a fast path.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::unicode {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);
// Whether the code point is Alphabetic or a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t cp);

// Text with leading/trailing White_Space removed (a view into `text`). Bytes
// that are not valid UTF-8 are never taken for white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Splits on runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-case mapping (one code point may become several), with
// the language-neutral rules: the same result whatever the process locale.
// Invalid UTF-8 bytes pass through unchanged.
std::string to_lower(std::string_view text);
// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);
// Byte offset of the character with index `chars` (or text.size() past the end).
std::size_t byte_offset_of_char(std::string_view text, std::size_t chars);
// The first `chars` characters.
std::string_view take_chars(std::string_view text, std::size_t chars);

bool is_valid_utf8(std::string_view bytes);
// The length of the UTF-8 byte-order mark (EF BB BF) at the start of the
// text: 3, or 0 when there is none.
std::size_t byte_order_mark_size(std::string_view text);
// Decodes bytes as UTF-8, putting one U+FFFD for every maximal invalid subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point at `pos` (which must be inside the text) and
// advances `pos`; a maximal invalid subpart reads as one U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Decodes the well-formed character that begins at `pos` into `cp` and
// advances `pos` past it; false, with `pos` and `cp` untouched, when the
// bytes at `pos` (which must be inside the text) begin none.
bool next_valid_code_point(std::string_view text, std::size_t& pos, char32_t& cp);
// Decodes the code point that ends just before byte `end` (which must be
// greater than 0) and moves `end` back to its start; a byte that ends no
// well-formed sequence reads as one U+FFFD.
char32_t previous_code_point(std::string_view text, std::size_t& end);
// Appends `cp` as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvex::unicode
