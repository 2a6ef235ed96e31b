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
#include "util/regex.h"
#include "util/result.h"

namespace korvex {

// Sets and maps keyed by text, looked up with string_view.
using StringSet = std::set<std::string, std::less<>>;
template <typename V>
using StringMap = std::map<std::string, V, std::less<>>;

struct CompiledSecuritySignature {
  std::string category;
  std::string severity;
  std::string reason;
  // The keyword pattern first (when there are keywords), then the own pattern.
  // A path matches the signature when any of them matches.
  std::vector<Regex> patterns;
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
};

using CompiledConfigPtr = std::shared_ptr<const CompiledConfig>;

// "error", "warning", "info" exactly; anything else (other case, blanks,
// empty) gives none.
std::optional<Level> parse_level(std::string_view name);

// Compiles one configured pattern exactly as written, with the JIT. On
// failure: "{context}: invalid regex `{pattern}`: {engine message}".
Result<Regex> compile_regex(std::string_view pattern, std::string_view context,
                            RegexOptions options = {});

// Validates and compiles a Config, consuming it. The error is the message of
// the first invalid value, beginning with its configuration path.
Result<CompiledConfig> compile_config(Config config);

}  // namespace korvex
