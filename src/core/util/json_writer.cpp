/*
 * Appends JSON text to a caller's string. append_string and append_float are free helpers that the
 * Writer also uses for strings and floats. The Writer keeps a stack of frames, each recording
 * whether it is an object and whether it already holds an item, plus flags for a pending key and a
 * started top-level value. Every value call first runs before_value, which writes the comma and,
 * in pretty layout, the line break, and throws logic_error when the call order cannot form JSON.
 * The json_field overloads pair one key() call with one value call.
 */
#include "util/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace korvex::json {
namespace {

// A call sequence that cannot form JSON is a bug in the caller, never a
// property of the data written.
[[noreturn]] void misuse(const char* what) { throw std::logic_error(std::string("json writer: ") + what); }

// 0: copied as is; otherwise the escape's second character ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied as whole blocks when the next escape or the end is
  // reached, not one by one.
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char esc = kEscape[byte];
    if (esc == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out.append("00", 2);
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // signbit also catches -0.0, so negative zero is written as "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that round-trip, e.g.
  // 1234.5 as "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) misuse("float conversion failed");
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  // The mantissa digits without the point and without trailing zeros: "1.2345e+03" gives digits
  // "12345" and exp 3.
  std::string digits;
  digits.reserve(e_pos);
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  {
    std::string_view e = sci.substr(e_pos + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  const auto n = static_cast<int>(digits.size());

  // Fixed form examples: 1234.5 (n 5, exp 3) splits to "1234.5"; 0.00125 (digits "125", exp -3)
  // gives "0." plus two zeros, i.e. "0.00125"; 1000 (digits "1", exp 3) pads to "1000.0".
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else if (n > exp + 1) {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out.append(".0");
    }
    return;
  }
  // Exponent form without leading zeros in the exponent: 1e16 gives "1e+16" and 2.5e-6 gives
  // "2.5e-6".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out.append(std::to_string(exp < 0 ? -exp : exp));
}

Writer::Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

void Writer::newline_indent() {
  out_.push_back('\n');
  // Two spaces per open container; the end calls pop their frame first, so the closing bracket
  // lines up with its parent's level.
  out_.append(frames_.size() * 2, ' ');
}

// Writes what must precede a value: nothing after a key or at the top level,
// the separator (and in pretty, the line end and indentation) in an array.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) {
    // Only one top-level value is allowed, so a second one throws.
    if (done_) misuse("second top-level value");
    done_ = true;
    return;
  }
  Frame& top = frames_.back();
  // Inside an object a value must follow key(); otherwise it throws.
  if (top.object) misuse("object member without a key");
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  if (layout_ == Layout::pretty) newline_indent();
}

void Writer::key(std::string_view name) {
  // A key is refused at the top level, inside an array, and directly after another key.
  if (frames_.empty() || !frames_.back().object || after_key_) misuse("key outside an object");
  Frame& top = frames_.back();
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  if (layout_ == Layout::pretty) newline_indent();
  append_string(out_, name);
  if (layout_ == Layout::pretty)
    out_.append(": ", 2);
  else
    out_.push_back(':');
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  frames_.push_back(Frame{true, false});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back(Frame{false, false});
}

void Writer::end_object() {
  // A key still waiting for its value makes the object's end a misuse.
  if (frames_.empty() || !frames_.back().object || after_key_) misuse("unbalanced end of object");
  const bool had_items = frames_.back().has_items;
  frames_.pop_back();
  // An empty container is written as "{}" or "[]" with no line break inside.
  if (layout_ == Layout::pretty && had_items) newline_indent();
  out_.push_back('}');
}

void Writer::end_array() {
  if (frames_.empty() || frames_.back().object) misuse("unbalanced end of array");
  const bool had_items = frames_.back().has_items;
  frames_.pop_back();
  if (layout_ == Layout::pretty && had_items) newline_indent();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool value) {
  before_value();
  if (value)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void Writer::integer(std::uint64_t value) {
  before_value();
  char buf[24];
  // Twenty-four bytes hold the 20 digits of the largest uint64.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void Writer::floating(double value) {
  before_value();
  append_float(out_, value);
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void json_field(Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

void json_field(Writer& w, std::string_view key, const std::string& value) {
  json_field(w, key, std::string_view(value));
}

void json_field(Writer& w, std::string_view key, const char* value) { json_field(w, key, std::string_view(value)); }

// An absent optional string is written as null, so the key is still present.
void json_field(Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

void json_field(Writer& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}

void json_field(Writer& w, std::string_view key, std::span<const std::string> values) {
  w.key(key);
  w.begin_array();
  for (const std::string& v : values) w.string(v);
  w.end_array();
}

}  // namespace korvex::json
