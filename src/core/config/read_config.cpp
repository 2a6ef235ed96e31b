/*
 * Turns a parsed TOML tree into a Config by walking a list of fields declared at compile time for
 * each record type. read_config hands the root to read_record, which reads a table by its keys or
 * an array by position. For each field, read_record calls a reader made by field<>, which picks
 * the read overload for the member's type: scalar, list or map, or read_record again for a nested
 * record. The first failing value's message, built by describe and the invalid_* helpers, ends the
 * whole read.
 */
#include "config/read_config.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace korvex::detail {
namespace {

// A reading step's outcome: nothing, or the one message that ends the load.
using Err = std::optional<std::string>;

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// Spells a double in fixed notation, never with an exponent. to_chars without a precision gives
// the shortest text that reads back to the same value, so 0.1 gives "0.1" and 1e20 gives
// "100000000000000000000.0".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // In fixed notation the largest finite double has 309 digits before the point, and the smallest
  // subnormal has over 300 after it, so 400 characters hold any finite value.
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string text(buf.data(), res.ptr);
  // A whole number comes out with no point, as "3" for 3.0; the added ".0" keeps it distinct from
  // an integer in messages.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Text form of toml++ dates and times, through their stream operators.
template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// What was found where something else was expected.
std::string describe(const toml::node& node) {
  // Strings appear quoted and escaped, numbers and booleans show their value in backticks, and
  // arrays and tables are named only by kind; an integer 42 gives "integer `42`". A node of type
  // none leaves the switch and becomes "unit value".
  switch (node.type()) {
    case toml::node_type::string: {
      std::string out = "string \"";
      append_escaped(out, node.as_string()->get());
      out.push_back('"');
      return out;
    }
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date `" + streamed(node.as_date()->get()) + "`";
    case toml::node_type::time: return "time `" + streamed(node.as_time()->get()) + "`";
    case toml::node_type::date_time: return "date-time `" + streamed(node.as_date_time()->get()) + "`";
    case toml::node_type::none: break;
  }
  return "unit value";
}

// Example: a boolean true where the Checks table belongs gives "invalid type: boolean `true`,
// expected struct Checks".
std::string invalid_type(const toml::node& node, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(node);
  out += ", expected ";
  out += expected;
  return out;
}

// Example: a Tool written as a two-element array gives "invalid length 2, expected struct Tool
// with 3 elements".
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// ---- values ----------------------------------------------------------------
// Value kinds are never converted: a string field takes only a string, a
// bool field only a boolean, a list only an array.

template <typename R>
Err read_record(const toml::node& node, R& out);

// Fallback for record types, routed through their Schema. String, bool, optional, list and map
// members match the overloads below first, since overload resolution prefers a non-template or a
// more specialized template.
template <typename T>
Err read(const toml::node& node, T& out) {
  return read_record(node, out);
}

Err read(const toml::node& node, std::string& out) {
  const auto* value = node.as_string();
  if (!value) return invalid_type(node, "a string");
  out = value->get();
  return std::nullopt;
}

Err read(const toml::node& node, bool& out) {
  const auto* value = node.as_boolean();
  if (!value) return invalid_type(node, "a boolean");
  out = value->get();
  return std::nullopt;
}

// Reached only when the key is present; an absent key never calls the reader, so the member keeps
// the value it was constructed with. A non-string value is an error, never an empty optional.
Err read(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  if (Err err = read(node, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

// Clearing first makes a given list replace the constructed default rather than extend it.
// Elements are read in order, and the first bad one ends the read without naming its index.
template <typename T>
Err read(const toml::node& node, std::vector<T>& out) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    // Value-initialised, so a record element starts with its fields' defaults before its keys are
    // read.
    T value{};
    if (Err err = read(element, value)) return err;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// Every value in the table must be a string; a number or a nested table is an error naming what
// was found. Clearing first replaces any constructed default.
Err read(const toml::node& node, std::map<std::string, std::string>& out) {
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "a map");
  out.clear();
  for (const auto& [key, value] : *table) {
    std::string text;
    if (Err err = read(value, text)) return err;
    out.emplace(std::string(key.str()), std::move(text));
  }
  return std::nullopt;
}

// ---- records ---------------------------------------------------------------
// A field that is not required keeps the value the record is constructed
// with: empty, or its default (ReconChecks::generators, CloudProvider::bucket).

template <typename R>
struct Field {
  std::string_view key;
  bool required;
  // Holds a captureless lambda from field<> as a plain function pointer, so each Schema can keep
  // all its fields in one constexpr array of a single type.
  Err (*read)(const toml::node&, R&);
};

// Recovers the record type from a member pointer given as a template argument, so
// field<&Tool::name> needs no separate record type. Only the specialization for pointers to data
// members is defined.
template <auto M>
struct MemberOf;
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
  using Record = R;
};

constexpr bool kRequired = true;
constexpr bool kDefault = false;  // a default value, or optional

// Builds the Field for member M. Its reader applies the read overload chosen for the member's type
// to out.*M.
template <auto M>
constexpr Field<typename MemberOf<M>::Record> field(std::string_view key, bool required) {
  using R = typename MemberOf<M>::Record;
  return {key, required, [](const toml::node& node, R& out) -> Err { return read(node, out.*M); }};
}

// Name and fields, in declaration order, of each record type.
template <typename R>
struct Schema;

template <typename R>
Err read_record(const toml::node& node, R& out) {
  constexpr auto& fields = Schema<R>::fields;
  constexpr std::size_t n = fields.size();
  // Table form: a key that matches no field is skipped, and a field is marked seen only after its
  // value reads without error.
  if (const auto* table = node.as_table()) {
    // Keys come in ascending byte order; of several bad values the first
    // key's is reported, and bad values before missing keys.
    std::array<bool, n> seen{};
    for (const auto& [key, value] : *table) {
      // Linear search for each key; the largest schema here has 13 fields.
      for (std::size_t i = 0; i < n; ++i) {
        if (fields[i].key == key.str()) {
          if (Err err = fields[i].read(value, out)) return err;
          seen[i] = true;
          break;
        }
      }
    }
    // Scans in declaration order, so only the first missing required field is named: a Tool table
    // with just a name gives "missing field `vendor`".
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].required && !seen[i]) return "missing field `" + std::string(fields[i].key) + "`";
    }
    return std::nullopt;
  }
  // Array form: element i fills field i in the Schema's declaration order, so reordering a Schema
  // changes how arrays are read.
  if (const auto* array = node.as_array()) {
    const std::size_t given = array->size();
    for (std::size_t i = 0; i < n; ++i) {
      // A short array fills the leading fields. A missing element is an error only at the first
      // required field, and the message reports how many elements were given. A RulesCfg written
      // as [] is accepted with both defaults, while a Tool written as ["a", "b"] fails with length
      // 2.
      if (i < given) {
        if (Err err = fields[i].read(*array->get(i), out)) return err;
      } else if (fields[i].required) {
        return invalid_length(i, std::string("struct ") + std::string(Schema<R>::name) + " with " +
                                     std::to_string(n) + (n == 1 ? " element" : " elements"));
      }
    }
    // Checked after the reads, so a bad value in a leading position is reported before the excess
    // length. A Tool of four strings gives "invalid length 4, expected fewer elements in array".
    if (given > n) return invalid_length(given, "fewer elements in array");
    return std::nullopt;
  }
  // Any other kind fails here: the string x where a Tool belongs gives invalid type: string "x",
  // expected struct Tool.
  return invalid_type(node, "struct " + std::string(Schema<R>::name));
}

// Leaf records first, so each one's fields are known before a parent names it.

template <>
struct Schema<Tool> {
  static constexpr std::string_view name = "Tool";
  // This order is the element order for the array form, and also the order in which missing fields
  // are checked.
  static constexpr std::array fields{
      field<&Tool::name>("name", kRequired),
      field<&Tool::vendor>("vendor", kRequired),
      field<&Tool::url>("url", kRequired),
  };
};

template <>
struct Schema<RulesCfg> {
  static constexpr std::string_view name = "RulesCfg";
  static constexpr std::array fields{
      field<&RulesCfg::disabled>("disabled", kDefault),
      field<&RulesCfg::levels>("levels", kDefault),
  };
};

template <>
struct Schema<ReconChecks> {
  static constexpr std::string_view name = "ReconChecks";
  // generators is the one optional field here; a missing key leaves the value ReconChecks is
  // constructed with.
  static constexpr std::array fields{
      field<&ReconChecks::cms>("cms", kRequired),
      field<&ReconChecks::generators>("generators", kDefault),
      field<&ReconChecks::cloud>("cloud", kRequired),
      field<&ReconChecks::hosts>("hosts", kRequired),
      field<&ReconChecks::api>("api", kRequired),
      field<&ReconChecks::data>("data", kRequired),
      field<&ReconChecks::extensions>("extensions", kRequired),
      field<&ReconChecks::comments>("comments", kRequired),
  };
};

template <>
struct Schema<Checks> {
  static constexpr std::string_view name = "Checks";
  static constexpr std::array fields{
      field<&Checks::seo_traps>("seo_traps", kRequired),
      field<&Checks::sitemaps>("sitemaps", kRequired),
      field<&Checks::absolute_urls>("absolute_urls", kRequired),
      field<&Checks::security>("security", kRequired),
      field<&Checks::recon>("recon", kRequired),
  };
};

template <>
struct Schema<Crawler> {
  static constexpr std::string_view name = "Crawler";
  static constexpr std::array fields{
      field<&Crawler::name>("name", kRequired),
      field<&Crawler::tokens>("tokens", kRequired),
      field<&Crawler::category>("category", kRequired),
      field<&Crawler::ua>("ua", kDefault),
      field<&Crawler::note>("note", kDefault),
  };
};

template <>
struct Schema<Crawlers> {
  static constexpr std::string_view name = "Crawlers";
  static constexpr std::array fields{
      field<&Crawlers::categories>("categories", kRequired),
      field<&Crawlers::ai_categories>("ai_categories", kRequired),
      field<&Crawlers::browser_ua>("browser_ua", kRequired),
      field<&Crawlers::bot_ua>("bot_ua", kDefault),
      field<&Crawlers::list>("list", kRequired),
      field<&Crawlers::legacy_tokens>("legacy_tokens", kDefault),
  };
};

template <>
struct Schema<SecurityCategory> {
  static constexpr std::string_view name = "SecurityCategory";
  static constexpr std::array fields{
      field<&SecurityCategory::id>("id", kRequired),
      field<&SecurityCategory::label>("label", kRequired),
      field<&SecurityCategory::advice>("advice", kRequired),
  };
};

template <>
struct Schema<SecuritySignature> {
  static constexpr std::string_view name = "SecuritySignature";
  static constexpr std::array fields{
      field<&SecuritySignature::category>("category", kRequired),
      field<&SecuritySignature::severity>("severity", kRequired),
      field<&SecuritySignature::reason>("reason", kRequired),
      field<&SecuritySignature::keywords>("keywords", kDefault),
      field<&SecuritySignature::pattern>("pattern", kDefault),
  };
};

template <>
struct Schema<SecurityCfg> {
  static constexpr std::string_view name = "SecurityCfg";
  static constexpr std::array fields{
      field<&SecurityCfg::ignore>("ignore", kDefault),
      field<&SecurityCfg::categories>("categories", kRequired),
      field<&SecurityCfg::signatures>("signatures", kRequired),
  };
};

template <>
struct Schema<CmsSignature> {
  static constexpr std::string_view name = "CmsSignature";
  static constexpr std::array fields{
      field<&CmsSignature::name>("name", kRequired),
      field<&CmsSignature::kind>("kind", kRequired),
      field<&CmsSignature::strong>("strong", kDefault),
      field<&CmsSignature::weak>("weak", kDefault),
      field<&CmsSignature::comments>("comments", kDefault),
      field<&CmsSignature::defaults>("defaults", kDefault),
  };
};

template <>
struct Schema<CmsCfg> {
  static constexpr std::string_view name = "CmsCfg";
  static constexpr std::array fields{
      field<&CmsCfg::disabled>("disabled", kDefault),
      field<&CmsCfg::platform_kinds>("platform_kinds", kRequired),
      field<&CmsCfg::signatures>("signatures", kRequired),
  };
};

template <>
struct Schema<GeneratorSignature> {
  static constexpr std::string_view name = "GeneratorSignature";
  static constexpr std::array fields{
      field<&GeneratorSignature::name>("name", kRequired),
      field<&GeneratorSignature::comments>("comments", kRequired),
      field<&GeneratorSignature::url>("url", kDefault),
  };
};

template <>
struct Schema<CloudProvider> {
  static constexpr std::string_view name = "CloudProvider";
  static constexpr std::array fields{
      field<&CloudProvider::provider>("provider", kRequired),
      field<&CloudProvider::kind>("kind", kRequired),
      field<&CloudProvider::host>("host", kRequired),
      field<&CloudProvider::bucket>("bucket", kDefault),
  };
};

template <>
struct Schema<CloudCfg> {
  static constexpr std::string_view name = "CloudCfg";
  static constexpr std::array fields{
      field<&CloudCfg::providers>("providers", kRequired),
  };
};

template <>
struct Schema<HostsCfg> {
  static constexpr std::string_view name = "HostsCfg";
  static constexpr std::array fields{
      field<&HostsCfg::env_labels>("env_labels", kRequired),
      field<&HostsCfg::env_label_fallback>("env_label_fallback", kRequired),
      field<&HostsCfg::env_paths>("env_paths", kRequired),
      field<&HostsCfg::env_path_hint>("env_path_hint", kRequired),
  };
};

template <>
struct Schema<ApiSignature> {
  static constexpr std::string_view name = "ApiSignature";
  static constexpr std::array fields{
      field<&ApiSignature::kind>("kind", kRequired),
      field<&ApiSignature::pattern>("pattern", kRequired),
  };
};

template <>
struct Schema<ApiCfg> {
  static constexpr std::string_view name = "ApiCfg";
  static constexpr std::array fields{
      field<&ApiCfg::signatures>("signatures", kRequired),
  };
};

template <>
struct Schema<LabelledPattern> {
  static constexpr std::string_view name = "LabelledPattern";
  static constexpr std::array fields{
      field<&LabelledPattern::pattern>("pattern", kRequired),
      field<&LabelledPattern::label>("label", kRequired),
  };
};

template <>
struct Schema<DataCfg> {
  static constexpr std::string_view name = "DataCfg";
  static constexpr std::array fields{
      field<&DataCfg::feed_words>("feed_words", kRequired),
      field<&DataCfg::feed_file>("feed_file", kRequired),
      field<&DataCfg::feed_hint>("feed_hint", kRequired),
      field<&DataCfg::feed_file_wildcard>("feed_file_wildcard", kRequired),
      field<&DataCfg::portal_words>("portal_words", kRequired),
      field<&DataCfg::search_segments>("search_segments", kRequired),
      field<&DataCfg::search_keys>("search_keys", kRequired),
      field<&DataCfg::filter_keys>("filter_keys", kRequired),
      field<&DataCfg::tracking_keys>("tracking_keys", kRequired),
      field<&DataCfg::feed_kinds>("feed_kinds", kRequired),
      field<&DataCfg::feed_fallback>("feed_fallback", kRequired),
      field<&DataCfg::portal_kinds>("portal_kinds", kRequired),
      field<&DataCfg::portal_fallback>("portal_fallback", kRequired),
  };
};

template <>
struct Schema<ExtensionGroup> {
  static constexpr std::string_view name = "ExtensionGroup";
  static constexpr std::array fields{
      field<&ExtensionGroup::exts>("exts", kRequired),
      field<&ExtensionGroup::category>("category", kRequired),
      field<&ExtensionGroup::label>("label", kRequired),
      field<&ExtensionGroup::risk>("risk", kRequired),
      field<&ExtensionGroup::tech>("tech", kDefault),
  };
};

template <>
struct Schema<ExtensionsCfg> {
  static constexpr std::string_view name = "ExtensionsCfg";
  static constexpr std::array fields{
      field<&ExtensionsCfg::groups>("groups", kRequired),
  };
};

template <>
struct Schema<CommentsCfg> {
  static constexpr std::string_view name = "CommentsCfg";
  static constexpr std::array fields{
      field<&CommentsCfg::email>("email", kRequired),
      field<&CommentsCfg::person>("person", kRequired),
      field<&CommentsCfg::person_deny>("person_deny", kRequired),
      field<&CommentsCfg::jira>("jira", kRequired),
      field<&CommentsCfg::jira_deny>("jira_deny", kRequired),
      field<&CommentsCfg::ticket_word>("ticket_word", kRequired),
      field<&CommentsCfg::iso_date>("iso_date", kRequired),
      field<&CommentsCfg::slash_date>("slash_date", kRequired),
      field<&CommentsCfg::text_date>("text_date", kRequired),
      field<&CommentsCfg::ip>("ip", kRequired),
      field<&CommentsCfg::vendors>("vendors", kRequired),
      field<&CommentsCfg::notes>("notes", kRequired),
  };
};

template <>
struct Schema<ReconCfg> {
  static constexpr std::string_view name = "ReconCfg";
  // Same keys, order and requirements as ReconChecks, read into a different record type.
  static constexpr std::array fields{
      field<&ReconCfg::cms>("cms", kRequired),
      field<&ReconCfg::generators>("generators", kDefault),
      field<&ReconCfg::cloud>("cloud", kRequired),
      field<&ReconCfg::hosts>("hosts", kRequired),
      field<&ReconCfg::api>("api", kRequired),
      field<&ReconCfg::data>("data", kRequired),
      field<&ReconCfg::extensions>("extensions", kRequired),
      field<&ReconCfg::comments>("comments", kRequired),
  };
};

template <>
struct Schema<Config> {
  static constexpr std::string_view name = "Config";
  // read_config always passes a table here, so the top level is read only by keys; rules is the
  // only key that may be left out.
  static constexpr std::array fields{
      field<&Config::tool>("tool", kRequired),
      field<&Config::rules>("rules", kDefault),
      field<&Config::checks>("checks", kRequired),
      field<&Config::crawlers>("crawlers", kRequired),
      field<&Config::security>("security", kRequired),
      field<&Config::recon>("recon", kRequired),
  };
};

}  // namespace

// Starts from a default-constructed Config so that fields not given keep their constructed values.
// A failure's message becomes the Result's error unchanged, with no prefix.
Result<Config> read_config(const toml::table& root) {
  Config config;
  if (Err err = read_record(root, config)) return make_error(std::move(*err));
  return config;
}

}  // namespace korvex::detail
