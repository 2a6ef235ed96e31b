/*
 * Tests the streaming JSON Writer, which appends to a caller's string as begin, end, key and value
 * calls arrive, in compact or pretty layout. One call sequence must give both layouts, and the
 * pretty one may differ only by whitespace outside strings. Strings escape only the quote, the
 * backslash and control bytes, and doubles print shortest digits with non-finite values as null.
 * json_field maps C++ types to members, and call orders that cannot form one JSON document throw
 * std::logic_error.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::json {
namespace {

using namespace std::string_view_literals;

// Runs body against a fresh Writer over an empty string and returns what it appended, so each case
// sees one whole document in the given layout.
std::string write(Layout layout, const std::function<void(Writer&)>& body) {
  std::string out;
  Writer w(out, layout);
  body(w);
  return out;
}

// The pretty text with every whitespace character outside strings removed.
std::string strip_outside_strings(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string every byte is kept, and a backslash also copies the byte after it, so an
    // escaped quote does not end the string.
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

TEST(JsonWriterString, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / slash", R"("plain / slash")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"a\r\nb", R"("a\r\nb")"},
      {"\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x0b\x0e", R"("\u000b\u000e")"},
      {"del\x7f", "\"del\x7f\""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "\"line\xE2\x80\xA8sep\xE2\x80\xA9\""},
      {"\xFF\xFE", "\"\xFF\xFE\""},  // bytes pass through unchanged; validity is the caller's concern
      {"x\"\\\x1by", R"("x\"\\\u001by")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(std::string(c.in)));
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.want);
    // Keys are escaped the same way as values.
    EXPECT_EQ(write(Layout::compact, [&](Writer& w) { w.begin_object(); w.key(c.in); w.null(); w.end_object(); }),
              "{" + std::string(c.want) + ":null}");
  }
}

TEST(JsonWriterFloat, ShortestDigitsInFixedOrExponentForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Finite doubles print in fixed form when the decimal exponent runs from -5 to 15, and in
  // exponent form otherwise, using e+ for positive and a bare e- for negative exponents. Integral
  // values in fixed form get ".0", as with 10.0 and 1e15, while 1e16 becomes "1e+16" with no
  // fraction; negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {10.0, "10.0"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {12.25, "12.25"},
      {0.001, "0.001"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-5, "0.00001"},  // smallest exponent written without one
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {2.5e-6, "2.5e-6"},
      {1e15, "1000000000000000.0"},  // largest exponent written without one
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(write(Layout::compact, [&](Writer& w) { w.floating(c.in); }), c.want);
    // A scalar document gets no indentation, so both layouts must give the same text for each
    // value.
    EXPECT_EQ(write(Layout::pretty, [&](Writer& w) { w.floating(c.in); }), c.want);
  }
}

// One document exercising every value kind, nesting and the empty containers.
void sample(Writer& w) {
  w.begin_object();
  w.key("name");
  w.string("two words, \"quoted\"\n");
  w.key("none");
  w.null();
  w.key("flags");
  w.begin_array();
  w.boolean(true);
  w.boolean(false);
  w.end_array();
  w.key("counts");
  w.begin_array();
  w.integer(0);
  w.integer(std::numeric_limits<std::uint64_t>::max());
  w.end_array();
  w.key("delay");
  w.floating(0.5);
  w.key("empty list");
  w.begin_array();
  w.end_array();
  w.key("empty object");
  w.begin_object();
  w.end_object();
  // The rows array nests an object holding an empty array, and an array holding an empty array, to
  // show that empty containers stay on one line at any depth.
  w.key("rows");
  w.begin_array();
  w.begin_object();
  w.key("path");
  w.string("/a b");
  w.key("notes");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.begin_array();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_array();
  w.end_object();
}

TEST(JsonWriterLayout, CompactAndPrettyFromTheSameCalls) {
  const std::string compact = write(Layout::compact, sample);
  const std::string pretty = write(Layout::pretty, sample);
  EXPECT_EQ(compact,
            R"({"name":"two words, \"quoted\"\n","none":null,"flags":[true,false],)"
            R"("counts":[0,18446744073709551615],"delay":0.5,"empty list":[],"empty object":{},)"
            R"("rows":[{"path":"/a b","notes":[]},[[]]]})");
  // Pretty layout puts each member or element on its own line, indented two spaces per level,
  // writes ": " after keys, keeps [] and {} whole, and adds no newline after the document.
  EXPECT_EQ(pretty,
            "{\n"
            "  \"name\": \"two words, \\\"quoted\\\"\\n\",\n"
            "  \"none\": null,\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false\n"
            "  ],\n"
            "  \"counts\": [\n"
            "    0,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"delay\": 0.5,\n"
            "  \"empty list\": [],\n"
            "  \"empty object\": {},\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"path\": \"/a b\",\n"
            "      \"notes\": []\n"
            "    },\n"
            "    [\n"
            "      []\n"
            "    ]\n"
            "  ]\n"
            "}");
  // Removing whitespace outside strings from the pretty text must give the compact text byte for
  // byte.
  EXPECT_EQ(strip_outside_strings(pretty), compact);
}

TEST(JsonWriterLayout, EmptyAndScalarDocumentsHaveNothingAround) {
  for (Layout layout : {Layout::compact, Layout::pretty}) {
    SCOPED_TRACE(layout == Layout::pretty ? "pretty" : "compact");
    EXPECT_EQ(write(layout, [](Writer& w) { w.begin_object(); w.end_object(); }), "{}");
    EXPECT_EQ(write(layout, [](Writer& w) { w.begin_array(); w.end_array(); }), "[]");
    EXPECT_EQ(write(layout, [](Writer& w) { w.string("x"); }), "\"x\"");
    EXPECT_EQ(write(layout, [](Writer& w) { w.integer(0); }), "0");
  }
}

TEST(JsonWriterLayout, AppendsToExistingText) {
  std::string out = "prefix ";
  Writer w(out, Layout::pretty);
  w.begin_array();
  w.integer(1);
  w.end_array();
  // The writer appends after the existing text instead of clearing it.
  EXPECT_EQ(out, "prefix [\n  1\n]");
  // depth is back to 0 once every container is closed.
  EXPECT_EQ(w.depth(), 0u);
}

// json_field writes a key and then a value chosen by type. Literals, strings and views become
// strings, unsigned integers become numbers and bool becomes a literal; empty optionals become
// null and vectors of strings become arrays.
TEST(JsonField, EachKindOfValueAsOneMember) {
  std::string out;
  Writer w(out);
  w.begin_object();
  const std::string text = "s";
  const std::vector<std::string> list = {"a", "b"};
  json_field(w, "lit", "x");  // a literal is a string, never a bool
  json_field(w, "str", text);
  json_field(w, "view", std::string_view("v"));
  json_field(w, "some", std::optional<std::string>("o"));
  json_field(w, "none", std::optional<std::string>());
  json_field(w, "u16", std::optional<std::uint16_t>(65535));
  json_field(w, "no16", std::optional<std::uint16_t>());
  json_field(w, "u32", std::uint32_t{4294967295u});
  json_field(w, "u64", std::uint64_t{18446744073709551615ull});
  json_field(w, "bool", false);
  json_field(w, "list", list);
  json_field(w, "empty", std::vector<std::string>());
  w.end_object();
  EXPECT_EQ(out,
            R"({"lit":"x","str":"s","view":"v","some":"o","none":null,"u16":65535,"no16":null,)"
            R"("u32":4294967295,"u64":18446744073709551615,"bool":false,"list":["a","b"],"empty":[]})");
}

TEST(JsonWriterMisuse, CallsThatCannotFormJsonThrow) {
  // Each sequence breaks nesting, key and value pairing, or the one-document rule, and the writer
  // must throw std::logic_error at the call that breaks it.
  const std::function<void(Writer&)> cases[] = {
      [](Writer& w) { w.begin_object(); w.integer(1); },               // member without key
      [](Writer& w) { w.begin_array(); w.key("k"); },                  // key in an array
      [](Writer& w) { w.begin_object(); w.key("k"); w.key("j"); },     // key after key
      [](Writer& w) { w.begin_object(); w.key("k"); w.end_object(); }, // key without value
      [](Writer& w) { w.begin_object(); w.end_array(); },              // mismatched close
      [](Writer& w) { w.end_object(); },                               // nothing open
      [](Writer& w) { w.null(); w.null(); },                           // two documents
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string out;
    // Each case gets a fresh writer so that one case's open containers cannot affect the next, and
    // the traced index names the case that failed.
    Writer w(out, Layout::compact);
    EXPECT_THROW(cases[i](w), std::logic_error);
  }
}

}  // namespace
}  // namespace korvex::json
