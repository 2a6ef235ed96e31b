#pragma once
// The validated configuration that the engine runs on: the Config as read,
// every pattern compiled once, the cloud bucket rules parsed and the lookup
// sets and maps built. Immutable once compile_config returns; shared
// read-only between threads as CompiledConfigPtr.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "model/level.h"
#include "model/severity.h"
#include "util/literal_index.h"
#include "util/regex.h"
#include "util/result.h"

namespace korvex {

// Sets and maps keyed by text, looked up with string_view.
using StringSet = std::set<std::string, std::less<>>;
template <typename V>
using StringMap = std::map<std::string, V, std::less<>>;

// The patterns of one family, gathered into one list in configuration
// order, each with the position of the record it belongs to (`owner`) and its
// position in that record's own list, and indexed by what they need of a
// text: a text is tried only against the patterns the index gives for it.
struct PatternFamily {
  std::vector<Regex> patterns;
  std::vector<std::uint32_t> owner;
  std::vector<std::uint32_t> position;
  std::vector<std::uint8_t> part;  // which part of the family, for a family gathered from several lists
  LiteralIndex index;

  void add(const Regex& pattern, std::size_t owner_at, std::size_t position_at, std::uint8_t part_of = 0);
  // Builds the index; called once every pattern is added.
  void finish();

  // The patterns that may match `text`, ascending (see LiteralIndex).
  void candidates(std::string_view text, std::vector<std::uint32_t>& out) const { index.candidates(text, out); }
  // The first pattern, in list order, that matches `text`.
  std::optional<std::uint32_t> first_match(std::string_view text) const;
};

struct CompiledSecuritySignature {
  std::string category;
  std::string severity;  // as written; the report shows it so
  std::string reason;
  // The keyword pattern first (when there are keywords), then the own pattern.
  // A path matches the signature when any of them matches.
  std::vector<Regex> patterns;
  // What `severity` ranks as, read once here rather than for every path.
  Severity rank = Severity::info;
};

struct CompiledCmsSignature {
  std::string name;
  std::string kind;
  std::vector<Regex> strong;
  std::vector<Regex> weak;
  std::vector<Regex> comments;
  // Default paths with every trailing "$" removed, lowercased.
  StringSet defaults;
};

struct CompiledGenerator {
  std::string name;
  std::vector<Regex> comments;
  std::optional<std::string> url;
};

// One part of a bucket rule: a capture group of the host pattern, a 1-based
// path segment, or the first capture group of a pattern on the path.
struct BucketHost {
  std::uint64_t n = 0;
};
struct BucketSegment {
  std::uint64_t n = 0;
};
struct BucketPath {
  Regex pattern;
};
using BucketPart = std::variant<BucketHost, BucketSegment, BucketPath>;
// Alternatives in the order written, each a list of parts joined with " / ".
// Empty when the provider extracts no bucket name.
using BucketRule = std::vector<std::vector<BucketPart>>;

struct CompiledCloudProvider {
  std::string provider;
  std::string kind;
  Regex host;
  BucketRule bucket;
};

struct CompiledApiSignature {
  std::string kind;
  Regex pattern;
};

struct CompiledLabelledPattern {
  Regex pattern;
  std::string label;
};

struct CompiledHosts {
  Regex env_labels;
  Regex env_label_fallback;
  Regex env_paths;
  Regex env_path_hint;
};

struct CompiledData {
  Regex feed_words;
  Regex feed_file;
  Regex feed_hint;
  Regex feed_file_wildcard;
  Regex portal_words;
  Regex search_segments;
  Regex tracking_keys;
  std::vector<CompiledLabelledPattern> feed_kinds;
  std::vector<CompiledLabelledPattern> portal_kinds;
  StringSet search_keys;  // exactly as written
  StringSet filter_keys;  // exactly as written
};

struct CompiledComments {
  Regex email;
  Regex person;
  Regex person_deny;
  Regex jira;
  Regex jira_deny;
  Regex ticket_word;
  Regex iso_date;
  Regex slash_date;
  Regex text_date;
  Regex ip;
  Regex vendors;
  Regex notes;
};

struct ExtensionInfo {
  std::string category;
  std::string label;
  std::string risk;
  std::optional<std::string> tech;
};

struct CompiledConfig {
  // Everything as read; values that need no compiling are read from here.
  Config config;
  std::vector<CompiledSecuritySignature> security_signatures;
  std::vector<Regex> security_ignore;
  std::vector<CompiledCmsSignature> cms_signatures;  // without the disabled ones
  std::vector<CompiledGenerator> generators;
  std::vector<CompiledCloudProvider> cloud_providers;
  CompiledHosts hosts;
  std::vector<CompiledApiSignature> api_signatures;
  CompiledData data;
  StringMap<ExtensionInfo> extensions;  // lowercased extension -> its (last) group
  CompiledComments comments;
  StringSet disabled;                   // issue ids, exactly as written
  StringMap<Level> levels;              // issue id -> level
  StringSet legacy_tokens;              // lowercased

  // The same patterns again, one family per kind of text they run over, so
  // that one pass over a text finds the candidates of all of them.
  // The ignore list (part kSecurityIgnore, owner: its position), then every
  // signature's patterns (part kSecuritySignature, owner: the signature).
  PatternFamily security_family;
  // Every signature's strong patterns (part kCmsStrong), then every one's
  // weak patterns (part kCmsWeak); owner: the position in cms_signatures.
  PatternFamily cms_paths;
  PatternFamily cms_comments;
  PatternFamily generator_comments;     // owner: the position in generators
  PatternFamily api_family;             // owner: the position in api_signatures
  PatternFamily cloud_hosts;            // owner: the position in cloud_providers
};

using CompiledConfigPtr = std::shared_ptr<const CompiledConfig>;

// The parts of the families gathered from several lists.
inline constexpr std::uint8_t kSecurityIgnore = 0;
inline constexpr std::uint8_t kSecuritySignature = 1;
inline constexpr std::uint8_t kCmsStrong = 0;
inline constexpr std::uint8_t kCmsWeak = 1;

// "error", "warning", "info" exactly; anything else (other case, blanks,
// empty) gives none.
std::optional<Level> parse_level(std::string_view name);

// Compiles one configured pattern exactly as written, with the JIT. On
// failure: "{context}: invalid regex `{pattern}`: {engine message}".
Result<Regex> compile_regex(std::string_view pattern, std::string_view context,
                            RegexOptions options = {});

// Gathers the compiled patterns into the configuration's pattern families
// and indexes them, replacing any families it had. compile_config does this;
// a configuration assembled by hand needs it once its patterns are in place.
void build_pattern_families(CompiledConfig& config);

// Validates and compiles a Config, consuming it. The error is the message of
// the first invalid value, beginning with its configuration path.
Result<CompiledConfig> compile_config(Config config);

}  // namespace korvex
