/*
 * Exercises the JSON reader end to end. parse turns text into a Value tree whose objects keep
 * their members in source order; integers stay exact as int64 or uint64 and fall back to double,
 * and each Value records the line and column where it ends. A failure comes back as a Result whose
 * error is a message followed by " at line L column C", and most tests compare that text whole.
 * Further tests pin the UTF-8 checks on strings, the nesting limit of 128 and the shared list of
 * hostile numbers.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/support/hostile_numbers.h"

namespace korvex::json {
namespace {

// Parses the text and expects success, printing the reader's error if it fails. On failure it
// returns a default Value, so the calling test goes on to fail on its own checks rather than
// calling value() on an error.
Value parse_ok(std::string_view text) {
  Result<Value> r = parse(text);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : Value{};
}

TEST(JsonReader, BuildsTheTree) {
  // The text mixes escapes (a two-byte code point, a surrogate pair, \n and \") with an unescaped
  // é and with CR, LF and tab whitespace, so both escape decoding and raw UTF-8 pass-through are
  // checked.
  const Value doc = parse_ok(
      " {\"a\": [1, -2, 3.5, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\\\"\"],\r\n\t\"b\": {}, \"c\": \"\u00E9\"} ");
  ASSERT_TRUE(doc.is_object());
  ASSERT_EQ(doc.as_object().size(), 3u);
  // Members keep their source order, so index 0 is the first key written.
  EXPECT_EQ(doc.as_object()[0].first, "a");
  const Array& a = doc.find("a")->as_array();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].as_i64(), 1);
  EXPECT_EQ(a[1].as_i64(), -2);
  EXPECT_EQ(a[2].as_f64(), 3.5);
  EXPECT_FALSE(a[2].is_integer());
  EXPECT_TRUE(a[3].as_bool());
  EXPECT_FALSE(a[4].as_bool());
  EXPECT_TRUE(a[5].is_null());
  EXPECT_EQ(a[6].as_string(), "x\u00E9\U0001F600\n\"");
  EXPECT_TRUE(doc.find("b")->as_object().empty());
  EXPECT_EQ(doc.find("c")->as_string(), "\u00E9");
  EXPECT_EQ(doc.find("d"), nullptr);

  // Strings may hold NUL through an escape.
  EXPECT_EQ(parse_ok("\"a\\u0000b\"").as_string(), std::string("a\0b", 3));
}

TEST(JsonReader, NumbersKeepIntegersExact) {
  const Value doc = parse_ok(
      "[9223372036854775807, -9223372036854775808, 18446744073709551615, 18446744073709551616, 0.1, 1e2, -0, "
      "123456789012345678901234567890]");
  const Array& a = doc.as_array();
  // Integer tokens stay exact: int64 when they fit, uint64 for values only it can hold, and double
  // beyond that, as 2^64 and the 30-digit value show; -0 stays an integer, so as_i64 gives 0.
  EXPECT_EQ(std::get<std::int64_t>(a[0].v), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(std::get<std::int64_t>(a[1].v), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<std::uint64_t>(a[2].v), std::numeric_limits<std::uint64_t>::max());
  // as_i64 on a uint64 above the int64 maximum returns empty instead of wrapping; the last check
  // shows the converse, as_u64 on the int64 minimum.
  EXPECT_FALSE(a[2].as_i64().has_value());
  EXPECT_EQ(std::get<double>(a[3].v), 18446744073709551616.0);
  EXPECT_EQ(std::get<double>(a[4].v), 0.1);
  EXPECT_EQ(std::get<double>(a[5].v), 100.0);
  EXPECT_EQ(a[6].as_i64(), 0);
  EXPECT_EQ(std::get<double>(a[7].v), 1.2345678901234568e29);
  EXPECT_FALSE(a[1].as_u64().has_value());
}

TEST(JsonReader, HostileNumbersReadExactlyOrFailCleanly) {
  for (const testing::HostileNumber& n : testing::hostile_numbers()) {
    SCOPED_TRACE(n.text);
    // Alone, and inside a document: an out-of-range number is named where it starts.
    const Result<Value> alone = parse(n.text);
    const Result<Value> inside = parse("{\"a\": [0,\n " + n.text + "]}");
    // An empty value marks a text the reader must refuse as out of range. Otherwise the text must
    // read as a double equal to the expected value with the same sign bit, so a negative zero
    // cannot pass as positive zero.
    if (!n.value) {
      ASSERT_FALSE(alone.ok());
      EXPECT_EQ(alone.error(), "number out of range at line 1 column 1");
      ASSERT_FALSE(inside.ok());
      EXPECT_EQ(inside.error(), "number out of range at line 2 column 2");
      continue;
    }
    ASSERT_TRUE(alone.ok()) << alone.error();
    ASSERT_TRUE(inside.ok()) << inside.error();
    ASSERT_TRUE(std::holds_alternative<double>(alone->v));
    EXPECT_EQ(std::get<double>(alone->v), *n.value);
    EXPECT_EQ(std::signbit(std::get<double>(alone->v)), std::signbit(*n.value));
    EXPECT_EQ(inside->find("a")->as_array()[1].as_f64(), *n.value);
  }
}

// Duplicate keys are neither rejected nor merged; the object keeps all three members in source
// order.
TEST(JsonReader, DuplicateKeysAreKeptInOrder) {
  const Value doc = parse_ok(R"({"k": 1, "x": 0, "k": 2})");
  const Object& o = doc.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "k");
  EXPECT_EQ(o[2].first, "k");
  EXPECT_EQ(doc.find("k")->as_i64(), 2);  // the last one
}

TEST(JsonReader, ValuesKnowWhereTheyEnd) {
  const Value doc = parse_ok("{\n  \"a\": 12,\n  \"b\": [1, \"\u00E9\"]\n}");
  EXPECT_EQ(doc.line, 4u);
  EXPECT_EQ(doc.column, 1u);
  const Value* a = doc.find("a");
  EXPECT_EQ(a->line, 2u);
  EXPECT_EQ(a->column, 9u);
  const Value* b = doc.find("b");
  EXPECT_EQ(b->line, 3u);
  EXPECT_EQ(b->column, 16u);  // columns count bytes
  EXPECT_EQ(b->as_array()[1].column, 15u);
}

// Positions are 1-based. They name the byte that breaks the grammar, the start of a bad escape or
// out-of-range number, or the last byte read when the input runs out. So empty text reports column
// 0, "tru" reports its last letter and "trux" reports the x.
TEST(JsonReader, ErrorsNameTheProblemAndPlace) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t line;
    std::size_t column;
  };
  // In the surrogate cases the position is where the bad escape starts, even after an escaped
  // backslash, and a leading surrogate followed by a non-trailing escape still counts as lone.
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"  \n ", "EOF while parsing a value", 2, 1},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"[,1]", "expected value", 1, 2},
      {"}", "expected value", 1, 1},
      {"'a'", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"// c\n1", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // no byte order mark
      {"trux", "expected ident", 1, 4},
      {"tru", "EOF while parsing a value", 1, 3},
      {"-x", "invalid number", 1, 2},
      {"01", "invalid number", 1, 2},
      {"[-01]", "invalid number", 1, 4},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 1},
      {"1 2", "trailing characters", 1, 3},
      {"[1]\n\n  x", "trailing characters", 3, 3},
      {"{}}", "trailing characters", 1, 3},
      {"\"a\\qb\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 2},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 2},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 2},
      {"[\"ok\", \"x\\\\\\udc00\"]", "lone trailing surrogate in hex escape", 1, 12},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      // Only space, tab, line feed and carriage return separate tokens.
      {"\f1", "expected value", 1, 1},
      {"1\v", "trailing characters", 1, 2},
      {"1\u00A0", "trailing characters", 1, 2},
      {std::string("1\0", 2), "trailing characters", 1, 2},
      {std::string("[1]\0 ", 5), "trailing characters", 1, 4},
      // Strings must be UTF-8; bytes outside strings are no JSON at all.
      {"\"\xFF\"", "invalid unicode code point", 1, 2},
      {"{\"\xC0\xAF\": 1}", "invalid unicode code point", 1, 3},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point", 1, 3},
      {"\xFF", "expected value", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Value> r = parse(c.text);
    ASSERT_FALSE(r.ok());
    // Message and place are joined exactly as the reader formats them, so any change in wording or
    // spacing fails here.
    EXPECT_EQ(r.error(), std::string(c.message) + " at line " + std::to_string(c.line) + " column " +
                             std::to_string(c.column));
  }
}

// A text that stops inside a multi-byte sequence: the reader takes the
// missing bytes as the end of the input and must refuse the string without
// writing what it decodes past the end of its copy.
TEST(JsonReader, TruncatedUtf8AtTheEndIsRefusedInPlace) {
  const std::string_view tails[] = {
      "\xC3", "\xE2", "\xE2\x82", "\xED", "\xF1", "\xF1\x80", "\xF1\x80\x80", "\xF4\x8F\xBF",
  };
  // The prefixes put the cut-off string at the start, after a run of plain bytes, inside an array
  // and as an object key, so each string context meets each truncated tail.
  const std::string prefixes[] = {"\"", "\"" + std::string(20, 'a'), "[\"" + std::string(40, 'a'), "{\""};
  for (const std::string& prefix : prefixes) {
    for (std::string_view tail : tails) {
      const std::string text = prefix + std::string(tail);
      SCOPED_TRACE(::testing::PrintToString(text));
      const Result<Value> r = parse(text);
      ASSERT_FALSE(r.ok());
      // Only the message prefix is fixed; the column is left unchecked, so the test holds
      // whichever byte of the tail the reader names.
      EXPECT_EQ(r.error().rfind("invalid unicode code point at line 1 column ", 0), 0u) << r.error();
    }
  }
}

TEST(JsonReader, ResultMessageNamesLineAndColumn) {
  const Result<Value> r = parse("{\n  \"a\": [1,]\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "trailing comma at line 2 column 11");
}

TEST(JsonReader, NestingIsLimited) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 nested arrays parse; the 129th [ at column 129 is the first past the limit. A million
  // unclosed [ and 200 open objects must also fail, and the objects case is checked only by the
  // message prefix.
  EXPECT_TRUE(parse(nested(128)).ok());
  const Result<Value> deep = parse(nested(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  const Result<Value> deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects.ok());
  EXPECT_EQ(deep_objects.error().rfind("recursion limit exceeded", 0), 0u) << deep_objects.error();
}

}  // namespace
}  // namespace korvex::json
