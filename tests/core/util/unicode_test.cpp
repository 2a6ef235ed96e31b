#include "util/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/support/corpus.h"

namespace korvex::unicode {
namespace {

TEST(UnicodeLower, FullMappingOfNonAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Disallow: /ADMIN", "disallow: /admin"},          // ASCII
      {"\u0130stanbul", "i\u0307stanbul"},                 // İ becomes i + combining dot
      {"\u0391\u03A3", "\u03B1\u03C2"},                    // ΑΣ: final sigma at the end of a word
      {"\u03A3\u0391", "\u03C3\u03B1"},                    // ΣΑ: ordinary sigma elsewhere
      {"\u1E9E", "\u00DF"},                                // capital sharp s
      {"STRASSE \u00D6L \u00C9T\u00C9", "strasse \u00F6l \u00E9t\u00E9"},
      {"\u01C5", "\u01C6"},                                // title-case digraph
      {"\u0421\u0410\u0419\u0422", "\u0441\u0430\u0439\u0442"},  // Cyrillic
      {"", ""},
      {"\xFF\u00C0\xE2\x82", "\xFF\u00E0\xE2\x82"},    // invalid bytes pass through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower(c.in), c.out);
  }
}

TEST(UnicodeLower, IgnoresTheDefaultLocale) {
  // Under Turkish rules "I" would become a dotless ı; the engine's mapping
  // must not follow whatever locale the process runs in.
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string lowered = to_lower("I\u00D6");
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(lowered, "i\u00F6");
}

TEST(UnicodeLower, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("User-AGENT \u00C9"), "user-agent \u00C9");
  EXPECT_TRUE(equals_ignore_ascii_case("User-Agent", "uSER-aGENT"));
  EXPECT_FALSE(equals_ignore_ascii_case("\u00C9", "\u00E9"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "ab"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("SITEMAP: x", "sitemap:"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("site", "sitemap"));
}

TEST(UnicodeWhiteSpace, FollowsTheProperty) {
  const char32_t spaces[] = {U' ',    U'\t',   U'\n',   0x0B,    0x0C,    U'\r',   0x85,   0xA0,
                             0x1680,  0x2000,  0x200A,  0x2028,  0x2029,  0x202F,  0x205F, 0x3000};
  for (char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(is_white_space(cp));
  }
  // Zero-width space, BOM, Mongolian vowel separator and the ASCII
  // information separators are not White_Space.
  const char32_t others[] = {U'a', 0x1C, 0x1F, 0x200B, 0xFEFF, 0x180E, 0xFFFD, 0x110000};
  for (char32_t cp : others) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(is_white_space(cp));
  }
}

TEST(UnicodeWhiteSpace, TrimAndSplit) {
  EXPECT_EQ(trim("\u3000 a\u00A0b \u2028\u0085"), "a\u00A0b");
  EXPECT_EQ(trim_start("\u2003\tx "), "x ");
  EXPECT_EQ(trim_end(" x\u202F\u205F"), " x");
  EXPECT_EQ(trim(" \u3000\n"), "");
  EXPECT_EQ(trim(""), "");
  // Zero-width space is kept; invalid bytes are never taken for white space.
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(trim("\xA0x\xC2"), "\xA0x\xC2");
  EXPECT_EQ(trim_end("x \xE3\x80"), "x \xE3\x80");

  const std::vector<std::string_view> pieces = split_white_space("  a\u00A0b\u200Bc \u3000 d\u2029");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "b\u200Bc", "d"}));
  EXPECT_TRUE(split_white_space(" \t\u3000").empty());
}

TEST(UnicodeCounts, CharactersAndByteOffsets) {
  const std::string_view text = "a\u00E9\u20AC\U0001F600z";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(char_count(text), 5u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(byte_offset_of_char(text, 0), 0u);
  EXPECT_EQ(byte_offset_of_char(text, 3), 6u);
  EXPECT_EQ(byte_offset_of_char(text, 5), text.size());
  EXPECT_EQ(byte_offset_of_char(text, 99), text.size());
  EXPECT_EQ(take_chars(text, 2), "a\u00E9");
  EXPECT_EQ(take_chars(text, 4), "a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(take_chars(text, 10), text);
}

TEST(UnicodeDecode, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const Case cases[] = {
      {"h\u00E9llo \U0001F600", "h\u00E9llo \U0001F600"},
      {"\xC0\xAF", r + r},                        // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", r + r + r},                // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF0\x9F\x98", r},                        // truncated at the end: one subpart
      {"\xF0\x9F\x98" "A", r + "A"},              // truncated before ASCII
      {"\xE2\x82" "x\xE2\x82\xAC", r + "x\u20AC"},
      {"\x80\xBF", r + r},                        // lone continuation bytes
      {"\xC3", r},
      {"\xF5\xFF", r + r},
      // The example of the Unicode standard for maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
  }
}

TEST(UnicodeDecode, CodePointsReadAndWritten) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t advance;
    bool valid = true;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00E9x", 0xE9, 2},
      {"\U0001F600", 0x1F600, 4},
      {std::string("\0", 1), 0, 1},
      {"\uFFFD", 0xFFFD, 3},
      {"\xE2\x82x", 0xFFFD, 2, false},  // invalid: one replacement for the subpart
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.text, pos), c.cp);
    EXPECT_EQ(pos, c.advance);
    // The same character, read only where it is well formed.
    std::size_t at = 0;
    char32_t cp = U'?';
    EXPECT_EQ(next_valid_code_point(c.text, at, cp), c.valid);
    EXPECT_EQ(at, c.valid ? c.advance : 0u);
    EXPECT_EQ(cp, c.valid ? c.cp : U'?');
  }

  std::string out;
  for (char32_t cp : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\u07FF\uFFFF\U0010FFFF");
  out.clear();
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(UnicodeDecode, CodePointsReadBackwards) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t start;  // where `end` (the text's size) moves back to
  };
  const Case cases[] = {
      {"xa", U'a', 1},
      {"x\u00E9", 0xE9, 1},
      {"\U0001F600", 0x1F600, 0},
      {"a\x82", 0xFFFD, 1},          // a lone continuation byte
      {"\xE2\x82", 0xFFFD, 1},        // a truncated sequence: its last byte alone
      {"\x80\x80\x80\x80", 0xFFFD, 3},  // never more than three bytes back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t end = c.text.size();
    EXPECT_EQ(previous_code_point(c.text, end), c.cp);
    EXPECT_EQ(end, c.start);
  }
}

TEST(UnicodeCorpus, RealFilesDecodeToValidText) {
  // Real robots.txt files: HTML, byte order marks, Latin-1 and broken UTF-8.
  const auto corpus = testing::corpus_files();
  std::size_t files = 0;
  for (const std::filesystem::path& path : corpus) {
    const std::string raw = testing::read_bytes(path);
    SCOPED_TRACE(path.string());
    const std::string text = decode_utf8_lossy(raw);
    ASSERT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(is_valid_utf8(raw), text == raw);
    ASSERT_TRUE(is_valid_utf8(to_lower(text)));
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars) next_code_point(text, pos);
    EXPECT_EQ(char_count(text), chars);
    std::size_t untrimmed = 0;
    for (std::string_view piece : split_white_space(text)) {
      std::size_t pos = 0;
      untrimmed += is_white_space(next_code_point(piece, pos)) || trim(piece) != piece;
    }
    EXPECT_EQ(untrimmed, 0u);
    ++files;
  }
  EXPECT_GE(files, testing::kMinCorpusFiles);
}

}  // namespace
}  // namespace korvex::unicode
