#pragma once
// Streaming JSON writer: appends straight into one text buffer, no document
// tree. The compact and the pretty layout come from the same calls and differ
// only in whitespace outside strings, so stripping that whitespace from the
// pretty text gives the compact text byte for byte.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::json {

enum class Layout : std::uint8_t {
  compact,  // no whitespace outside strings
  pretty,   // one member or element per line, two spaces per level, ": " after keys
};

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Layout layout = Layout::compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The key of the next object member; the value call that follows completes it.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::uint64_t value);
  // The float form; a value that is not finite has no JSON number and is
  // written as null.
  void floating(double value);
  void string(std::string_view text);

  // Open containers.
  std::size_t depth() const { return frames_.size(); }

 private:
  struct Frame {
    bool object;
    bool has_items;
  };
  void before_value();
  void newline_indent();

  std::string& out_;
  Layout layout_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
  bool done_ = false;  // the top-level value has been started
};

// Member writers: each writes one member, key and value, of the object being
// written, in the writer's layout. An absent value is null. Every JSON output
// of the system writes its plain members through these.
void json_field(Writer& w, std::string_view key, std::string_view value);
void json_field(Writer& w, std::string_view key, const std::string& value);
void json_field(Writer& w, std::string_view key, const char* value);
void json_field(Writer& w, std::string_view key, const std::optional<std::string>& value);
void json_field(Writer& w, std::string_view key, bool value);
void json_field(Writer& w, std::string_view key, std::span<const std::string> values);

template <std::unsigned_integral T>
void json_field(Writer& w, std::string_view key, T value) {
  w.key(key);
  w.integer(value);
}

template <std::unsigned_integral T>
void json_field(Writer& w, std::string_view key, std::optional<T> value) {
  w.key(key);
  if (value)
    w.integer(*value);
  else
    w.null();
}

// A signed number would otherwise be taken for a bool.
template <std::signed_integral T>
void json_field(Writer& w, std::string_view key, T value) = delete;

// `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// A finite double in the float form: shortest round-trip digits, "0.0" for
// zero, at least one fractional digit when written without exponent, and an
// exponent ("1e+16", "2.5e-6") outside the range 1e-5 to below 1e16.
// Non-finite values are appended as "null".
void append_float(std::string& out, double value);

}  // namespace korvex::json
