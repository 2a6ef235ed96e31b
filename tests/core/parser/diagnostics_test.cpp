// The building blocks under the parser: name clean-up, misspelling search,
// directive recognition, value readers and the encoding repair.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "parser/diagnostics.h"
#include "parser/directives.h"
#include "parser/parser.h"
#include "util/unicode.h"

namespace korvex::parser {
namespace {

// clean_field_name lowercases the name and drops ASCII white space around it. Other leading
// non-ASCII space, or leading punctuation followed by a name, is returned as junk, and trailing
// space of that kind is dropped. Invisible characters are removed and set had_invisible, and
// look-alike letters are mapped to ASCII and set had_homoglyph. A field made only of an invisible
// character leaves an empty name.
TEST(CleanFieldName, InvisiblesHomoglyphsAndJunk) {
  struct Case {
    std::string field;
    const char* name;
    std::optional<std::string> junk;
    bool invisible;
    bool homoglyph;
  };
  const Case cases[] = {
      {"  USER-AGENT\t", "user-agent", std::nullopt, false, false},
      {"- User-agent", "user-agent", "- ", false, false},
      // Only ASCII white space before a name is not part of it.
      {"\f\v\r User-agent", "user-agent", std::nullopt, false, false},
      {"\xC2\xA0User-agent\xC2\xA0", "user-agent", "\xC2\xA0", false, false},
      {" \xE3\x80\x80 User-agent", "user-agent", "\xE3\x80\x80 ", false, false},
      {"--", "--", std::nullopt, false, false},  // nothing but punctuation: no junk
      {"\xE2\x80\x8BUser-agent", "user-agent", std::nullopt, true, false},
      {"Us\xD0\xB5r-\xD0\xB0gent", "user-agent", std::nullopt, false, true},  // Cyrillic e and a
      {"\xD0\xA1lean-param", "clean-param", std::nullopt, false, true},        // Cyrillic capital Es
      {"\xC2\xAD\xD0\xBE", "o", std::nullopt, true, true},
      {"\xE2\x80\x8B", "", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const CleanedName cleaned = clean_field_name(c.field);
    EXPECT_EQ(cleaned.name, c.name);
    EXPECT_EQ(cleaned.junk, c.junk);
    EXPECT_EQ(cleaned.had_invisible, c.invisible);
    EXPECT_EQ(cleaned.had_homoglyph, c.homoglyph);
  }
}

// recognise_directive accepts spacing, underscore and known alternate spellings, then
// misspellings. Names under 4 bytes and the listed field words give nullopt even when a directive
// is near.
TEST(Recognition, SpellingsOtherFieldsAndMisspellings) {
  struct Case {
    const char* name;
    std::optional<Directive> directive;
  };
  const Case cases[] = {
      {"user-agent", Directive::user_agent},
      {"user - agent", Directive::user_agent},
      {"dissallow", Directive::disallow},
      {"sitemaps", Directive::sitemap},
      {"cleanparam", Directive::clean_param},
      {"disallows", Directive::disallow},   // one extra letter
      {"alow", Directive::allow},
      {"sitemapxx", Directive::sitemap},    // two extra letters
      {"hosts", Directive::host},
      {"crawl_delay", Directive::crawl_delay},
      {"xyz", std::nullopt},                // under 4 bytes
      {"index", std::nullopt},              // a meta-robots word, not a misspelt "disallow"
      {"noindex", std::nullopt},
      {"ai-train", std::nullopt},
      {"llms", std::nullopt},
      {"https", std::nullopt},
      {"content-signal", std::nullopt},
      {"request-rate", std::nullopt},
      {"foo", std::nullopt},
      {"completely-different", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognise_directive(c.name), c.directive);
  }
}

// match_misspelling takes the directive within an edit distance of 2, preferring the nearest one.
// Anything at 3 or more is rejected, and "abc" is too short to try.
TEST(MatchMisspelling, NearestWithinTwoEarlierOnATie) {
  EXPECT_EQ(match_misspelling("abc"), std::nullopt);
  EXPECT_EQ(match_misspelling("disallow"), Directive::disallow);
  // "xsallow" is 2 from both "allow" and "disallow": the earlier one wins.
  EXPECT_EQ(match_misspelling("xsallow"), Directive::allow);
  EXPECT_EQ(match_misspelling("isallow"), Directive::disallow);
  EXPECT_EQ(match_misspelling("hlot"), Directive::host);
  EXPECT_EQ(match_misspelling("haslo"), std::nullopt);  // 3 from both "allow" and "host"
  // Lengths apart by 3 are never compared, even within a long name.
  EXPECT_EQ(match_misspelling(std::string(5000, 'a')), std::nullopt);
}

// product_token returns "*" only for a lone star at the end or before a blank. Otherwise it takes
// the leading run of ASCII letters, digits, "_" and "-", lowercased, so "Googlebot/2.1" stops at
// "/", and a value starting with any other character yields "".
TEST(ProductToken, StarLettersDigitsUnderscoreHyphen) {
  const std::pair<const char*, const char*> cases[] = {
      {"*", "*"},           {"* anything", "*"},      {"*\tanything", "*"},
      {"*anything", ""},    {"**", ""},               {"*bot*", ""},
      {"Googlebot", "googlebot"},
      {"Googlebot/2.1", "googlebot"}, {"My_Bot-2 (x)", "my_bot-2"}, {"/bot", ""},
      {"", ""},             {"\xC3\xA9t\xC3\xA9", ""},
  };
  for (const auto& [value, token] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(product_token(value), token);
  }
}

// parse_clean_param splits the first word on "&", dropping empty pieces, and takes the second word
// as the path, "/" when absent. A third word, a path not starting with "/" or "*", no parameters,
// or a parameter like "a%20" each mark the value invalid, but the parts read are still returned.
TEST(CleanParam, SplitsWordsAndParameters) {
  struct Case {
    const char* value;
    std::vector<std::string> params;
    const char* path;
    bool valid;
  };
  const Case cases[] = {
      {"ref", {"ref"}, "/", true},
      {"a&&b  /p", {"a", "b"}, "/p", true},
      {"utm.source&x-y_z *.php", {"utm.source", "x-y_z"}, "*.php", true},
      {"a /b c", {"a"}, "/b", false},
      {"a b", {"a"}, "b", false},
      {"&&", {}, "/", false},
      {"", {}, "/", false},
      {"a%20 /", {"a%20"}, "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const CleanParamValue parsed = parse_clean_param(c.value);
    EXPECT_EQ(parsed.params, c.params);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.valid, c.valid);
  }
}

// read_decimal reads the whole text or nothing: an optional sign, digits with an optional
// fraction, and an optional exponent. A leading blank, comma, hex prefix or unit fails. "1e-400"
// underflows to 0, while "1e400" and the infinity words read as infinity.
TEST(ReadDecimal, GrammarOfCrawlDelay) {
  struct Case {
    const char* text;
    std::optional<double> value;  // nullopt: does not read
  };
  const Case cases[] = {
      {"10", 10.0},   {"0", 0.0},       {"+1.5", 1.5},      {"5.", 5.0},     {".5", 0.5},
      {"1e1", 10.0},  {"1E+2", 100.0},  {"2.5e-1", 0.25},   {"-3", -3.0},    {"1e-400", 0.0},
      {"", std::nullopt},   {".", std::nullopt},   {"5s", std::nullopt},   {"1,5", std::nullopt},
      {"1e", std::nullopt}, {" 1", std::nullopt},  {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_decimal(c.text), c.value);
  }
  EXPECT_TRUE(std::isinf(*read_decimal("Infinity")));
  EXPECT_TRUE(std::isinf(*read_decimal("-INF")));
  EXPECT_TRUE(std::isinf(*read_decimal("1e400")));
  EXPECT_TRUE(std::isnan(*read_decimal("NaN")));
}

// Whole values print without a fraction, and even 1e21 is written in full rather than with an
// exponent.
TEST(ShortestDecimal, NoExponentNoNeedlessFraction) {
  EXPECT_EQ(shortest_decimal(120.0), "120");
  EXPECT_EQ(shortest_decimal(90.5), "90.5");
  EXPECT_EQ(shortest_decimal(60.1), "60.1");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
}

// When enough of the first 512 characters are NUL, the NULs are removed and "a\0b\0" becomes "ab".
// A text of NULs only gives nullopt, and in the third case only "a" and "b" survive.
TEST(RepairUtf16, QuarterOfNulsInTheFirst512Characters) {
  EXPECT_EQ(repair_utf16(std::string("\0\0\0", 3)), std::nullopt);
  EXPECT_EQ(repair_utf16(std::string("a\0b\0", 4)), "ab");
  EXPECT_EQ(repair_utf16(std::string("\xEF\xBB\xBF" "a\0\xEF\xBF\xBE" "b\0", 10)), "ab");
  EXPECT_EQ(repair_utf16("plain text"), std::nullopt);
  // Only the first 512 characters are sampled.
  EXPECT_EQ(repair_utf16(std::string(512, 'x') + std::string(2000, '\0')), std::nullopt);
}

// The marker is searched for anywhere in a line, ignoring case, and the result counts lines from
// 1: "Stack Trace: x" is the second line, hence 2.
TEST(FindMarker, FirstLineHoldingTheMarkerInAnyCase) {
  const std::vector<std::string_view> lines = {"a", "Stack Trace: x", "stack trace:"};
  EXPECT_EQ(find_marker(lines, "stack trace:"), 2u);
  EXPECT_EQ(find_marker(lines, "nothing"), std::nullopt);
}

TEST(FindPlaceholder, FirstEntryInTableOrder) {
  // The result is the table entry found, not the text around it, and nullopt when none occurs.
  EXPECT_EQ(find_placeholder("https://yoursite.example.org/x"), "example.org");
  EXPECT_EQ(find_placeholder("/{{path}}"), "{{");
  EXPECT_EQ(find_placeholder("/<path>"), "<path>");
  EXPECT_EQ(find_placeholder("/real/path"), std::nullopt);
}

// The one-pass scan of a rule value agrees with the two checks it stands for.
TEST(FindValueMarkers, AgreesWithTheSeparateChecks) {
  // The values mix case, regular-expression syntax and placeholders. The separate check searches
  // the lowercased value, so the one-pass scan must find placeholders in any case.
  const char* values[] = {"/real/path",       "/YourSite/x",          "/a.+b|c",      "/[A-Z]+/{{x}}",
                          "",                 "https://EXAMPLE.com/x", "/\\.php$",    "/café/<PATH>",  "/.php$",
                          "/Kitchen",    "/dir/(?i)x",           "/your_domain", "/a|yoursite"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const ValueMarkers markers = find_value_markers(value);
    EXPECT_EQ(markers.regex_marker, contains_regex_marker(value));
    EXPECT_EQ(markers.placeholder, find_placeholder(unicode::to_lower(value)));
  }
}

}  // namespace
}  // namespace korvex::parser
