/*
 * Parses options JSON text into an Options record, reading each record either from an object keyed
 * by field name or from an array in field order, and stops at the first error. read_options parses
 * the text, then Reader walks Options, its optional FetchInfo and that fetch's list of Redirects.
 * Each record goes through a switch indexed by field position, so the object and array forms share
 * one reader per field. In object form, a bitmask of fields already read catches duplicates and,
 * for fetches and redirects, missing required fields. Each message names the problem and what was
 * expected, and ends with the line and column of the offending value.
 */
#include "analysis/options_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace korvex {
namespace {

using json::Value;

// What the messages name as expected.
constexpr std::string_view kOptions = "struct Options";
constexpr std::string_view kFetchInfo = "struct FetchInfo";
constexpr std::string_view kRedirect = "struct Redirect";
constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kU16 = "u16";
constexpr std::string_view kSize = "u64";

// These counts must match the key tables below and the cases of each field switch. The seen
// bitmask holds one bit per field, so no record may have more fields than an unsigned has bits.
constexpr std::size_t kOptionsFields = 7;
constexpr std::size_t kFetchFields = 11;
// source, robotsUrl, finalUrl and status: the first four entries of kFetchKeys.
constexpr std::size_t kFetchRequired = 4;
constexpr std::size_t kRedirectFields = 3;

// The field names of each record, in declaration order; the first
// kFetchRequired fields of a fetch are the required ones.
constexpr std::string_view kOptionsKeys[kOptionsFields] = {
    "siteUrl", "fetch", "config", "lang", "locale", "now", "schemaUrl"};
constexpr std::string_view kFetchKeys[kFetchFields] = {
    "source", "robotsUrl", "finalUrl", "status",    "statusText",    "contentType",
    "bytes",  "truncated", "redirects", "redirectLimit", "text"};
constexpr std::string_view kRedirectKeys[kRedirectFields] = {"from", "status", "to"};

// The value as the messages show it: its kind and, for scalars, the value.
std::string describe(const Value& v) {
  std::string out;
  if (v.is_null()) return "null";
  if (const bool* b = std::get_if<bool>(&v.v)) return *b ? "boolean `true`" : "boolean `false`";
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return "integer `" + std::to_string(*i) + "`";
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return "integer `" + std::to_string(*u) + "`";
  // append_float is only given finite values; NaN and the infinities are spelled out here instead.
  if (const double* d = std::get_if<double>(&v.v)) {
    out = "floating point `";
    if (std::isfinite(*d))
      json::append_float(out, *d);
    else
      out += std::isnan(*d) ? "NaN" : (*d < 0 ? "-inf" : "inf");
    out += '`';
    return out;
  }
  if (v.is_string()) {
    out = "string ";
    json::append_string(out, v.as_string());
    return out;
  }
  // Only the array and object kinds remain by this point.
  return v.is_array() ? "sequence" : "map";
}

class Reader {
 public:
  Result<void> options(const Value& v, Options& out) {
    if (v.is_object()) {
      // Bit i is set once field i has been read; first_time checks and sets it.
      unsigned seen = 0;
      for (const auto& [key, val] : v.as_object()) {
        const int i = field_index(kOptionsKeys, key);
        if (i < 0) continue;  // not ours: skipped whatever it holds
        KORVEX_TRY(first_time(seen, i, key, val));
        // Fields are applied in the order the object lists them, and the first failure stops
        // reading, so fields read before it stay set in out.
        KORVEX_TRY(options_field(static_cast<std::size_t>(i), val, out));
      }
      return {};
    }
    if (v.is_array()) {
      // A short array leaves the remaining options absent; elements past the
      // last field are reported only once the fields are read.
      const auto& items = v.as_array();
      for (std::size_t i = 0; i < items.size() && i < kOptionsFields; ++i)
        KORVEX_TRY(options_field(i, items[i], out));
      // For example, nine elements read the seven fields first, then fail at items[7] with
      // "invalid length 9, expected struct Options with at most 7 elements".
      if (items.size() > kOptionsFields) return too_long(items, kOptions, kOptionsFields, true);
      return {};
    }
    // This includes a top-level null, reported as "invalid type: null, expected struct Options".
    return invalid_type(v, kOptions);
  }

 private:
  // The position of `key` among a record's field names; -1 when not one of them.
  template <std::size_t N>
  static int field_index(const std::string_view (&keys)[N], std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) return static_cast<int>(i);
    return -1;
  }

  // The index follows kOptionsKeys; index 6 falls to the default case, and callers never pass more
  // than 6.
  Result<void> options_field(std::size_t i, const Value& v, Options& out) {
    switch (i) {
      case 0: return opt_string(v, out.site_url);
      case 1:
        // A null fetch leaves out.fetch untouched, so the option stays as it was.
        if (v.is_null()) return {};
        // The fetch is reset to a default FetchInfo before reading, so optional fields missing
        // from the input keep their default values.
        out.fetch.emplace();
        return fetch_info(v, *out.fetch);
      case 2: return opt_string(v, out.config);
      case 3: return opt_string(v, out.lang);
      case 4: return opt_string(v, out.locale);
      case 5: return opt_string(v, out.now);
      default: return opt_string(v, out.schema_url);
    }
  }

  Result<void> fetch_info(const Value& v, FetchInfo& out) {
    if (v.is_object()) {
      unsigned seen = 0;
      for (const auto& [key, val] : v.as_object()) {
        const int i = field_index(kFetchKeys, key);
        if (i < 0) continue;
        KORVEX_TRY(first_time(seen, i, key, val));
        KORVEX_TRY(fetch_field(static_cast<std::size_t>(i), val, out));
      }
      // The required fields are bits 0 to 3; the first missing one in key order is reported at the
      // position of the whole fetch record.
      for (std::size_t i = 0; i < kFetchRequired; ++i)
        if (!(seen & (1u << i))) return missing_field(v, kFetchKeys[i]);
      return {};
    }
    if (v.is_array()) {
      // Too few elements is reported before what they hold; elements past
      // the last field only once the fields are read.
      const auto& items = v.as_array();
      // For example, three elements fail at the array itself with "invalid length 3, expected
      // struct FetchInfo with 11 elements", before any element is checked. An array of 4 to 11
      // elements reads that many fields, and the rest keep their defaults.
      if (items.size() < kFetchRequired) return invalid_length(v, items.size(), kFetchInfo, kFetchFields);
      for (std::size_t i = 0; i < items.size() && i < kFetchFields; ++i)
        KORVEX_TRY(fetch_field(i, items[i], out));
      if (items.size() > kFetchFields) return too_long(items, kFetchInfo, kFetchFields, true);
      return {};
    }
    return invalid_type(v, kFetchInfo);
  }

  // The index follows kFetchKeys: status is read as a u16 and bytes as a u64.
  Result<void> fetch_field(std::size_t i, const Value& v, FetchInfo& out) {
    switch (i) {
      case 0: return string(v, out.source);
      case 1: return string(v, out.robots_url);
      case 2: return string(v, out.final_url);
      case 3: return u16(v, out.status);
      case 4: return opt_string(v, out.status_text);
      case 5: return opt_string(v, out.content_type);
      case 6: return size(v, out.bytes);
      case 7: return boolean(v, out.truncated);
      case 8: return redirect_list(v, out.redirects);
      case 9: return boolean(v, out.redirect_limit);
      default: return string(v, out.text);
    }
  }

  Result<void> redirect_list(const Value& v, std::vector<Redirect>& out) {
    if (!v.is_array()) return invalid_type(v, kSequence);
    const auto& items = v.as_array();
    // Redirects are appended, so out keeps any entries it already holds, and on a failure the
    // redirects read before the bad one stay in it.
    out.reserve(items.size());
    for (const Value& item : items) {
      Redirect r;
      KORVEX_TRY(redirect(item, r));
      out.push_back(std::move(r));
    }
    return {};
  }

  Result<void> redirect(const Value& v, Redirect& out) {
    if (v.is_object()) {
      unsigned seen = 0;
      for (const auto& [key, val] : v.as_object()) {
        const int i = field_index(kRedirectKeys, key);
        if (i < 0) continue;
        KORVEX_TRY(first_time(seen, i, key, val));
        KORVEX_TRY(redirect_field(static_cast<std::size_t>(i), val, out));
      }
      // from is bit 0 and to is bit 2; status (bit 1) may be left out.
      if (!(seen & 1u)) return missing_field(v, "from");
      if (!(seen & 4u)) return missing_field(v, "to");
      return {};
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      // The array form needs all three elements, because the optional status sits between from and
      // to. A null can stand in its place.
      if (items.size() < kRedirectFields) return invalid_length(v, items.size(), kRedirect, kRedirectFields);
      for (std::size_t i = 0; i < kRedirectFields; ++i)
        KORVEX_TRY(redirect_field(i, items[i], out));
      // With at_most false, the message reads "with 3 elements" rather than "at most".
      if (items.size() > kRedirectFields) return too_long(items, kRedirect, kRedirectFields, false);
      return {};
    }
    return invalid_type(v, kRedirect);
  }

  Result<void> redirect_field(std::size_t i, const Value& v, Redirect& out) {
    switch (i) {
      case 0: return string(v, out.from);
      case 1:
        // A null status leaves the field unset; otherwise emplace creates the value that u16
        // writes into.
        if (v.is_null()) return {};
        return u16(v, out.status.emplace());
      default: return string(v, out.to);
    }
  }

  // Value readers.

  Result<void> string(const Value& v, std::string& out) {
    // Only a JSON string is accepted; unlike opt_string, a null is an invalid type here.
    if (!v.is_string()) return invalid_type(v, kString);
    out = v.as_string();
    return {};
  }

  Result<void> opt_string(const Value& v, std::optional<std::string>& out) {
    // A null leaves out as it was rather than clearing it.
    if (v.is_null()) return {};
    if (!v.is_string()) return invalid_type(v, kString);
    out = v.as_string();
    return {};
  }

  Result<void> boolean(const Value& v, bool& out) {
    // Only the JSON boolean kind is accepted; 0 or 1 is an invalid type.
    const bool* b = std::get_if<bool>(&v.v);
    if (b == nullptr) return invalid_type(v, kBoolean);
    out = *b;
    return {};
  }

  // Only integers count: 200.0 or 2e2 is a floating-point value even when
  // whole, and so is an integer beyond the 64-bit range.
  Result<void> unsigned_integer(const Value& v, std::string_view expected, std::uint64_t max, std::uint64_t& out) {
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
      // A negative integer is an invalid value, not an invalid type: -1 gives "invalid value:
      // integer `-1`, expected u16".
      if (*i < 0) return invalid_value(v, expected);
      out = static_cast<std::uint64_t>(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
      out = *u;
    } else {
      return invalid_type(v, expected);
    }
    // For example, 70000 read as a u16 is above 65535 and gives "invalid value: integer `70000`,
    // expected u16".
    if (out > max) return invalid_value(v, expected);
    return {};
  }

  Result<void> u16(const Value& v, std::uint16_t& out) {
    std::uint64_t n = 0;
    KORVEX_TRY(unsigned_integer(v, kU16, std::numeric_limits<std::uint16_t>::max(), n));
    // The range check above keeps n at or below 65535, so the cast loses no bits.
    out = static_cast<std::uint16_t>(n);
    return {};
  }

  Result<void> size(const Value& v, std::uint64_t& out) {
    // With the full 64-bit maximum, the range check never fails; only negative and non-integer
    // values are rejected.
    return unsigned_integer(v, kSize, std::numeric_limits<std::uint64_t>::max(), out);
  }

  // Errors. Each ends with where the offending value ends in the text.

  Result<void> first_time(unsigned& seen, int index, std::string_view key, const Value& at) {
    // index is below the record's field count (at most 11), so the shift stays within an unsigned.
    const unsigned bit = 1u << index;
    // A duplicate is reported at the value of its second occurrence.
    if (seen & bit) return fail(at, "duplicate field `" + std::string(key) + "`");
    seen |= bit;
    return {};
  }

  Result<void> invalid_type(const Value& v, std::string_view expected) {
    return fail(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
  }

  Result<void> invalid_value(const Value& v, std::string_view expected) {
    return fail(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
  }

  Result<void> invalid_length(const Value& v, std::size_t len, std::string_view record, std::size_t fields) {
    return fail(v, "invalid length " + std::to_string(len) + ", expected " + std::string(record) + " with " +
                       std::to_string(fields) + " elements");
  }

  // An array with elements past the record's last field; reported at the
  // first element too many.
  Result<void> too_long(const json::Array& items, std::string_view record, std::size_t fields, bool at_most) {
    // items[fields] is the first element too many; callers only call this when size exceeds
    // fields, so the index exists.
    return fail(items[fields], "invalid length " + std::to_string(items.size()) + ", expected " +
                                   std::string(record) + " with " + (at_most ? "at most " : "") +
                                   std::to_string(fields) + " elements");
  }

  Result<void> missing_field(const Value& record, std::string_view key) {
    return fail(record, "missing field `" + std::string(key) + "`");
  }

  // Every message gets the line and column of the value passed in as at.
  static Error fail(const Value& at, std::string message) {
    return make_error(std::move(message) + " at line " + std::to_string(at.line) + " column " +
                      std::to_string(at.column));
  }
};

}  // namespace

Result<Options> read_options(std::string_view text) {
  Result<Value> doc = json::parse(text);
  // A syntax error from the parser is returned unchanged, before any field is read.
  KORVEX_TRY(doc);
  Options options;
  // The Reader holds no state between calls; a fresh one reads each document.
  KORVEX_TRY(Reader().options(*doc, options));
  return options;
}

}  // namespace korvex
