#pragma once
// Strict JSON reading into a small value tree. Errors carry the line and
// column (1-based) where the reader stopped.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace korvex::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
// Members in document order; duplicate keys are kept as written.
using Object = std::vector<Member>;

struct Null {};

struct Value {
  // Integers that fit are kept exactly: as int64 when they fit it, as uint64
  // above that; other numbers (fractions, exponents, huge integers) as double.
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v;
  // Where the value ends in the text: the line and column (1-based, in
  // bytes) of its last character, for messages about it.
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_null() const { return std::holds_alternative<Null>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }
  bool is_number() const {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v) ||
           std::holds_alternative<double>(v);
  }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v);
  }
  bool as_bool() const { return std::get<bool>(v); }
  // The number as the asked type when it is an integer that fits; nullopt otherwise.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number as a double (large integers rounded); nullopt for non-numbers.
  std::optional<double> as_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v); }
  const Array& as_array() const { return std::get<Array>(v); }
  const Object& as_object() const { return std::get<Object>(v); }
  // Last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

// A struct of our own rather than a std::pair, which some standard libraries
// refuse to instantiate while Value is still incomplete.
struct Member {
  std::string first;  // the key
  Value second;
};

// Parses one JSON document (RFC 8259, nothing after it but white space:
// space, tab, line feed, carriage return). Strings must be valid UTF-8;
// containers nested more than 128 deep are refused ("recursion limit exceeded").
// On failure the message reads "{problem} at line {line} column {column}",
// the problem being e.g. "expected value". Lines and columns are 1-based and
// columns count bytes. An error names the character where reading stopped;
// an error at the end of the input names the last character read (column 0
// when the text or its last line is empty).
Result<Value> parse(std::string_view text);

}  // namespace korvex::json
