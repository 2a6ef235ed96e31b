/*
 * Tests read_options, which reads a JSON text into Options. Options may be an object with exact,
 * case-sensitive keys or a positional array of up to seven values, and the nested FetchInfo and
 * Redirect each take both forms as well. Unknown keys are skipped and null stands for an absent
 * option. Every failure, whether a wrong type, range, length, missing or repeated field or
 * malformed JSON, is a message ending in " at line L column C". The helpers build fetch texts and
 * check that position suffix, and the tables cover accepted forms, field ranges, error wording,
 * hostile numbers and positions.
 */
#include "analysis/options_json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/support/hostile_numbers.h"

namespace korvex {
namespace {

// The smallest fetch object that is accepted, with room for more members.
std::string fetch_obj(std::string_view extra = "") {
  // The four members that a fetch object must have; extra members are appended after a comma
  // before the closing brace.
  std::string s = R"({"source": "cli", "robotsUrl": "https://a.test/robots.txt", )"
                  R"("finalUrl": "https://a.test/robots.txt", "status": 200)";
  if (!extra.empty()) s += ", " + std::string(extra);
  return s + "}";
}

// Wraps a fetch text as the only member of an options object.
std::string with_fetch(std::string_view fetch) { return R"({"fetch": )" + std::string(fetch) + "}"; }

// The FetchInfo that fetch_obj() with no extras reads as.
FetchInfo minimal_fetch() {
  FetchInfo f;
  f.source = "cli";
  f.robots_url = "https://a.test/robots.txt";
  f.final_url = "https://a.test/robots.txt";
  f.status = 200;
  return f;
}

// Whether the message ends with " at line L column C".
bool ends_with_position(std::string_view msg) {
  // rfind takes the last " at line ", so a message quoting that phrase earlier still checks its
  // real suffix.
  const auto at = msg.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  // 9 is the length of " at line ".
  std::string_view rest = msg.substr(at + 9);
  // Consumes a run of digits from rest and reports whether there was at least one.
  auto number = [&rest]() {
    std::size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  // 8 is the length of " column ".
  if (!number() || rest.substr(0, 8) != " column ") return false;
  rest.remove_prefix(8);
  // Nothing may follow the column number.
  return number() && rest.empty();
}

TEST(ReadOptions, AcceptedForms) {
  struct Case {
    std::string text;
    Options want;
  };
  // In array form the positions are siteUrl, fetch, config, lang, locale, now, schemaUrl, so ["s",
  // null, null, "de"] sets the first and fourth.
  Options site_and_lang;
  site_and_lang.site_url = "s";
  site_and_lang.lang = "de";

  // Every option set, for the object and array forms that list all seven.
  Options all;
  all.site_url = "https://a.test/";
  all.fetch = minimal_fetch();
  all.config = "";
  all.lang = "fr";
  all.locale = "{}";
  all.now = "2024-05-01T12:00:00.000Z";
  all.schema_url = "https://schema.test/report.json";

  Options fetch_only;
  fetch_only.fetch = minimal_fetch();

  // Whitespace around the value, an empty array, null values and skipped unknown keys all give
  // default Options.
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" \t\r\n{ } \n", {}},
      // Keys are exact and case-sensitive; unknown ones are skipped with any value, repeats included.
      {R"({"Lang": "de", "extra": [1, {"a": 2}], "extra": null})", {}},
      {R"({"siteUrl": null, "fetch": null, "config": null, "lang": null, "locale": null, "now": null,)"
       R"( "schemaUrl": null})",
       {}},
      {R"(["s", null, null, "de"])", site_and_lang},
      {R"({"lang": "de", "siteUrl": "s"})", site_and_lang},
      {R"({"schemaUrl": "https://schema.test/report.json", "now": "2024-05-01T12:00:00.000Z",)"
       R"( "locale": "{}", "lang": "fr", "config": "", "fetch": )" +
           fetch_obj() + R"(, "siteUrl": "https://a.test/"})",
       all},
      {R"(["https://a.test/", )" + fetch_obj() +
           R"(, "", "fr", "{}", "2024-05-01T12:00:00.000Z", "https://schema.test/report.json"])",
       all},
      {with_fetch(fetch_obj()), fetch_only},
      {with_fetch(fetch_obj(R"("statusText": null, "contentType": null, "redirects": [], "truncated": false)")),
       fetch_only},
      {with_fetch(R"(["cli", "https://a.test/robots.txt", "https://a.test/robots.txt", 200])"), fetch_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Options> got = read_options(c.text);
    ASSERT_TRUE(got.ok()) << got.error();
    // Options are compared as a whole, so any field read into the wrong member fails.
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(ReadOptions, FetchInfoFieldsAndRanges) {
  FetchInfo full;
  full.source = "worker";
  full.robots_url = "https://a.test/robots.txt";
  full.final_url = "https://www.a.test/robots.txt";
  // Both bounds are at their maximum: 65535 for the status and 2^64-1 for bytes.
  full.status = 65535;
  // An empty status text is a value, distinct from an absent one.
  full.status_text = "";
  full.content_type = "text/plain; charset=utf-8";
  full.bytes = 18446744073709551615ull;
  full.truncated = true;
  // Four redirects: an object with an extra key, an object without status, and arrays with a null
  // and a 0 status.
  full.redirects = {Redirect{"https://a.test/robots.txt", 301, "https://www.a.test/robots.txt"},
                    Redirect{"x", std::nullopt, "y"}, Redirect{"p", std::nullopt, "q"},
                    Redirect{"m", 0, "n"}};
  full.redirect_limit = true;
  full.text = "User-agent: *\nDisallow: /\n";

  const std::string redirects =
      R"([{"from": "https://a.test/robots.txt", "status": 301, "to": "https://www.a.test/robots.txt", "x": 1},)"
      R"( {"to": "y", "from": "x"}, ["p", null, "q"], ["m", 0, "n"]])";
  // The object and array forms must give the same FetchInfo; the array has all 11 positions in
  // field order.
  const std::string forms[] = {
      R"({"source": "worker", "robotsUrl": "https://a.test/robots.txt", "finalUrl": "https://www.a.test/robots.txt",)"
      R"( "status": 65535, "statusText": "", "contentType": "text/plain; charset=utf-8",)"
      R"( "bytes": 18446744073709551615, "truncated": true, "redirects": )" +
          redirects + R"(, "redirectLimit": true, "text": "User-agent: *\nDisallow: /\n", "other": {}})",
      R"(["worker", "https://a.test/robots.txt", "https://www.a.test/robots.txt", 65535, "",)"
      R"( "text/plain; charset=utf-8", 18446744073709551615, true, )" +
          redirects + R"(, true, "User-agent: *\nDisallow: /\n"])",
  };
  for (const std::string& fetch : forms) {
    SCOPED_TRACE(fetch);
    const Result<Options> got = read_options(with_fetch(fetch));
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->fetch.has_value());
    EXPECT_TRUE(*got->fetch == full);
  }

  // The low ends of the ranges.
  const Result<Options> low = read_options(with_fetch(fetch_obj(R"("bytes": 0)")));
  ASSERT_TRUE(low.ok()) << low.error();
  EXPECT_EQ(low->fetch->bytes, 0u);
  const Result<Options> zero = read_options(with_fetch(R"(["s", "r", "f", 0])"));
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(zero->fetch->status, 0u);
}

TEST(ReadOptions, ErrorsNameProblemExpectationAndPosition) {
  struct Case {
    std::string text;
    std::string_view starts;  // the message up to " at line"
  };
  // Integers beyond u16, or below zero, are an invalid value, while floats, strings and null are
  // an invalid type. A literal too large for an integer reads as a float, so 99999999999999999999
  // is reported as 1e+20.
  const Case cases[] = {
      // Top level: only an object or an array.
      {"null", "invalid type: null, expected struct Options"},
      {"5", "invalid type: integer `5`, expected struct Options"},
      {R"("x")", R"(invalid type: string "x", expected struct Options)"},
      {"true", "invalid type: boolean `true`, expected struct Options"},
      {R"(["s", null, null, null, null, null, null, null])",
       "invalid length 8, expected struct Options with at most 7 elements"},
      // Too few elements is reported before what they hold, too many after it.
      {"[1, 2, 3, 4, 5, 6, 7, 8]", "invalid type: integer `1`, expected a string"},
      {with_fetch(R"(["s", 200, null, 5, 6, 7, 8, 9, 10, 11, 12, 13])"),
       "invalid type: integer `200`, expected a string"},
      {with_fetch(R"(["s", 5])"), "invalid length 2, expected struct FetchInfo with 11 elements"},
      {with_fetch(fetch_obj(R"("redirects": [["a", null, 5, 6]])")), "invalid type: integer `5`, expected a string"},
      // Option values.
      {R"({"lang": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"siteUrl": []})", "invalid type: sequence, expected a string"},
      {R"({"config": {}})", "invalid type: map, expected a string"},
      {R"([false])", "invalid type: boolean `false`, expected a string"},
      {R"({"lang": "de", "lang": "fr"})", "duplicate field `lang`"},
      {R"({"lang": null, "lang": "fr"})", "duplicate field `lang`"},
      // The first problem in reading order wins.
      {R"({"lang": 5, "lang": "fr"})", "invalid type: integer `5`, expected a string"},
      {R"({"now": "x", "now": 5})", "duplicate field `now`"},
      // FetchInfo.
      {with_fetch(R"("x")"), R"(invalid type: string "x", expected struct FetchInfo)"},
      {with_fetch("1"), "invalid type: integer `1`, expected struct FetchInfo"},
      {with_fetch("{}"), "missing field `source`"},
      {with_fetch(R"({"status": 200, "finalUrl": "f"})"), "missing field `source`"},
      {with_fetch(R"({"source": "s", "finalUrl": "f", "status": 200})"), "missing field `robotsUrl`"},
      {with_fetch(R"({"source": "s", "robotsUrl": "r", "status": 200})"), "missing field `finalUrl`"},
      {with_fetch(R"({"source": "s", "robotsUrl": "r", "finalUrl": "f"})"), "missing field `status`"},
      {with_fetch(fetch_obj(R"("source": "again")")), "duplicate field `source`"},
      {with_fetch(R"(["s", "r", "f"])"), "invalid length 3, expected struct FetchInfo with 11 elements"},
      {with_fetch("[]"), "invalid length 0, expected struct FetchInfo with 11 elements"},
      {with_fetch(R"(["s", "r", "f", 200, null, null, 0, false, [], false, "", 1])"),
       "invalid length 12, expected struct FetchInfo with at most 11 elements"},
      {with_fetch(fetch_obj(R"("text": null)")), "invalid type: null, expected a string"},
      {with_fetch(R"({"source": null})"), "invalid type: null, expected a string"},
      {with_fetch(fetch_obj(R"("statusText": 5)")), "invalid type: integer `5`, expected a string"},
      {with_fetch(fetch_obj(R"("truncated": null)")), "invalid type: null, expected a boolean"},
      {with_fetch(fetch_obj(R"("redirectLimit": "yes")")), R"(invalid type: string "yes", expected a boolean)"},
      {with_fetch(fetch_obj(R"("truncated": 1)")), "invalid type: integer `1`, expected a boolean"},
      // Status: an integer from 0 to 65535.
      {with_fetch(R"(["s", "r", "f", 65536])"), "invalid value: integer `65536`, expected u16"},
      {with_fetch(R"(["s", "r", "f", -1])"), "invalid value: integer `-1`, expected u16"},
      {with_fetch(R"(["s", "r", "f", 200.0])"), "invalid type: floating point `200.0`, expected u16"},
      {with_fetch(R"(["s", "r", "f", 2e2])"), "invalid type: floating point `200.0`, expected u16"},
      {with_fetch(R"(["s", "r", "f", "200"])"), R"(invalid type: string "200", expected u16)"},
      {with_fetch(R"(["s", "r", "f", null])"), "invalid type: null, expected u16"},
      {with_fetch(R"(["s", "r", "f", 99999999999999999999])"),
       "invalid type: floating point `1e+20`, expected u16"},
      // Bytes: an integer from 0 to 2^64-1.
      {with_fetch(fetch_obj(R"("bytes": -1)")), "invalid value: integer `-1`, expected u64"},
      {with_fetch(fetch_obj(R"("bytes": 18446744073709551616)")),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {with_fetch(fetch_obj(R"("bytes": 1.5)")), "invalid type: floating point `1.5`, expected u64"},
      {with_fetch(fetch_obj(R"("bytes": null)")), "invalid type: null, expected u64"},
      // Redirect list and redirects.
      {with_fetch(fetch_obj(R"("redirects": null)")), "invalid type: null, expected a sequence"},
      {with_fetch(fetch_obj(R"("redirects": {})")), "invalid type: map, expected a sequence"},
      {with_fetch(fetch_obj(R"("redirects": [5])")), "invalid type: integer `5`, expected struct Redirect"},
      {with_fetch(fetch_obj(R"("redirects": [null])")), "invalid type: null, expected struct Redirect"},
      {with_fetch(fetch_obj(R"("redirects": [["a", "b"]])")),
       "invalid length 2, expected struct Redirect with 3 elements"},
      {with_fetch(fetch_obj(R"("redirects": [["a", null, "b", "c"]])")),
       "invalid length 4, expected struct Redirect with 3 elements"},
      {with_fetch(fetch_obj(R"("redirects": [{"to": "b"}])")), "missing field `from`"},
      {with_fetch(fetch_obj(R"("redirects": [{"from": "a"}])")), "missing field `to`"},
      {with_fetch(fetch_obj(R"("redirects": [{}])")), "missing field `from`"},
      {with_fetch(fetch_obj(R"("redirects": [{"from": "a", "status": null, "status": 301, "to": "b"}])")),
       "duplicate field `status`"},
      {with_fetch(fetch_obj(R"("redirects": [{"from": "a", "status": 301.5, "to": "b"}])")),
       "invalid type: floating point `301.5`, expected u16"},
      {with_fetch(fetch_obj(R"("redirects": [["a", 70000, "b"]])")),
       "invalid value: integer `70000`, expected u16"},
      {with_fetch(fetch_obj(R"("redirects": [["a", null, null]])")), "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Options> got = read_options(c.text);
    ASSERT_FALSE(got.ok());
    const std::string& msg = got.error();
    // The message must start with the expected text, follow it directly with " at line ", and end
    // in a line and column.
    EXPECT_EQ(msg.substr(0, c.starts.size()), c.starts) << msg;
    EXPECT_EQ(msg.compare(c.starts.size(), 9, " at line "), 0) << msg;
    EXPECT_TRUE(ends_with_position(msg)) << msg;
  }
}

TEST(ReadOptions, HostileNumbersAreCleanErrors) {
  // Puts one number into every place that takes a number or a string: top level, an option, the
  // array form, status, bytes and both redirect forms.
  const auto places = [](const std::string& n) {
    return std::vector<std::string>{
        n,
        R"({"siteUrl": )" + n + "}",
        "[null, null, null, " + n + "]",
        with_fetch(R"(["s", "r", "f", )" + n + "]"),
        with_fetch(fetch_obj(R"("bytes": )" + n)),
        with_fetch(fetch_obj(R"("redirects": [["a", )" + n + R"(, "b"]])")),
        with_fetch(fetch_obj(R"("redirects": [{"from": "a", "status": )" + n + R"(, "to": "b"}])")),
    };
  };
  // Every number here is rejected in every place, whatever it reads as.
  for (const testing::HostileNumber& n : testing::hostile_numbers()) {
    for (const std::string& text : places(n.text)) {
      SCOPED_TRACE(text);
      const Result<Options> got = read_options(text);
      ASSERT_FALSE(got.ok());
      const std::string& msg = got.error();
      EXPECT_TRUE(ends_with_position(msg)) << msg;
      // A number that cannot be read at all fails as out of range before any type check.
      if (!n.value) {
        EXPECT_EQ(msg.rfind("number out of range at line ", 0), 0u) << msg;
        continue;
      }
      // The message shows the value the number reads as.
      const std::string_view lead = "invalid type: floating point `";
      ASSERT_EQ(msg.rfind(lead, 0), 0u) << msg;
      // The value shown in the message, read back with strtod, must equal the value the number
      // reads as.
      EXPECT_EQ(std::strtod(msg.c_str() + lead.size(), nullptr), *n.value) << msg;
    }
    // An unknown key skips any number that reads.
    const Result<Options> skipped = read_options(R"({"extra": )" + n.text + "}");
    EXPECT_EQ(skipped.ok(), n.value.has_value()) << n.text;
  }
}

TEST(ReadOptions, PositionIsWhereTheProblemLies) {
  struct Case {
    std::string text;
    std::string_view line;
  };
  const Case cases[] = {
      {"{\n  \"siteUrl\": \"s\",\n  \"lang\": 5\n}", " at line 3 column "},
      {"{\"fetch\": {\n  \"source\": \"s\"\n\n}}", " at line 4 column "},  // missing field: the closing brace
      {"[\n\"s\",\n\n\nnull,\n  true]", " at line 6 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Options> got = read_options(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().find(c.line), std::string::npos) << got.error();
  }
}

TEST(ReadOptions, MalformedJsonIsTheReadersError) {
  // 100000 nested brackets under an unknown key: skipping this much nesting must still end in a
  // positioned error.
  std::string deep = R"({"skipped": )";
  deep.append(100000, '[');
  deep.append(100000, ']');
  deep += "}";
  // Empty input, an unclosed object, trailing content, a trailing comma, single quotes, a missing
  // comma and a leading byte-order mark are all rejected.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{} x",
      "{}{}",
      R"({"lang": "de",})",
      R"({"lang": 'de'})",
      R"({"lang": "de" "now": "x"})",
      "[1,]",
      "\xEF\xBB\xBF{}",
      deep,
  };
  for (const std::string& text : cases) {
    // Only the first 40 characters are traced, which keeps the deep case readable.
    SCOPED_TRACE(text.substr(0, 40));
    const Result<Options> got = read_options(text);
    ASSERT_FALSE(got.ok());
    // The reader's own errors carry a line and column too, not only the field errors.
    EXPECT_TRUE(ends_with_position(got.error())) << got.error();
  }
}

}  // namespace
}  // namespace korvex
