// The JSON reader on raw bytes, as a file or a server hands them over. A
// document that reads holds only UTF-8 strings and reads again, written back
// out, to the same tree; a refusal names a line and column inside the input.

#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

using namespace korvex;
using korvex::fuzz::check;

namespace {

// Serialises the tree back to JSON and checks each string, key and double as it passes. Integers
// go through std::to_string, so an int64 or uint64 keeps its digits exactly; same() later requires
// the reread value to hold the same variant alternative.
void write(const json::Value& value, std::string& out) {
  if (value.is_null()) {
    out += "null";
  } else if (value.is_bool()) {
    out += value.as_bool() ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value.v)) {
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&value.v)) {
    // A NaN or infinity has no JSON spelling, so a reader that produced one could not be written
    // back.
    check(std::isfinite(*d), "a number reads as a finite double");
    json::append_float(out, *d);
  } else if (value.is_string()) {
    check(fuzz::valid_utf8(value.as_string()), "a string that reads is UTF-8", value.as_string());
    json::append_string(out, value.as_string());
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t k = 0; k < value.as_array().size(); ++k) {
      if (k > 0) out += ',';
      write(value.as_array()[k], out);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    // Members are written in stored order, and same() compares objects by position, so that order
    // must survive the reread.
    for (const json::Member& m : value.as_object()) {
      if (!first) out += ',';
      first = false;
      check(fuzz::valid_utf8(m.first), "a key that reads is UTF-8", m.first);
      json::append_string(out, m.first);
      out += ':';
      write(m.second, out);
    }
    out += '}';
  }
}

bool same(const json::Value& a, const json::Value& b) {
  // A differing alternative fails at once: an int64 must reread as int64, not as a double or
  // uint64.
  if (a.v.index() != b.v.index()) return false;
  if (a.is_array()) {
    const json::Array& x = a.as_array();
    const json::Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (!same(x[k], y[k])) return false;
    return true;
  }
  if (a.is_object()) {
    const json::Object& x = a.as_object();
    const json::Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (x[k].first != y[k].first || !same(x[k].second, y[k].second)) return false;
    return true;
  }
  if (const auto* d = std::get_if<double>(&a.v)) {
    const double e = std::get<double>(b.v);
    // Compares doubles bytewise, so 0.0 and -0.0 count as different where == would equate them;
    // append_float must therefore give back the exact bits.
    return std::memcmp(d, &e, sizeof e) == 0;
  }
  if (a.is_null()) return true;
  if (a.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_string()) return a.as_string() == b.as_string();
  // Only the two integer alternatives remain here, and both views are compared.
  return a.as_i64() == b.as_i64() && a.as_u64() == b.as_u64();
}

// "... at line L column C": L no further than the input's lines, C no
// further than its length.
void check_refusal(std::string_view input, const std::string& message) {
  check(fuzz::valid_utf8(message), "a refusal is UTF-8", message);
  // rfind takes the last occurrence, so a message that quotes input containing " column " still
  // yields its position from the tail.
  const std::size_t at_line = message.rfind(" at line ");
  const std::size_t at_column = message.rfind(" column ");
  check(at_line != std::string::npos && at_column != std::string::npos && at_line < at_column,
        "a refusal names its line and column", message);
  const std::string line = message.substr(at_line + 9, at_column - at_line - 9);
  const std::string column = message.substr(at_column + 8);
  check(!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && !column.empty() &&
            column.find_first_not_of("0123456789") == std::string::npos,
        "line and column are numbers", message);
  // Lines are newlines plus one, so "a\nb" has 2 and "a\n" also has 2, its last one empty.
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  check(std::stoull(line) >= 1 && std::stoull(line) <= lines, "the line lies in the input", message);
  // The column may equal the input's length, a position just past the last byte, as an unfinished
  // document gives.
  check(std::stoull(column) <= input.size(), "the column lies in the input", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const Result<json::Value> read = json::parse(input);
  if (!read) {
    check_refusal(input, read.error());
    return 0;
  }
  std::string again;
  write(*read, again);
  const Result<json::Value> reread = json::parse(again);
  // On failure the reader's error is reported, not the written text.
  check(reread.ok(), "a document written back reads", reread.ok() ? std::string_view(again) : reread.error());
  check(same(*read, *reread), "a document written back reads to the same tree", again);
  return 0;
}
