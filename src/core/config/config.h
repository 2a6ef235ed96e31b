#pragma once
// The configuration tree as read from TOML: plain data, stored as written.
// Patterns stay text here; compile_config (compiled_config.h) validates and
// compiles them. Member names are the TOML keys, in declaration order, which
// is also the order of a record's array form.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// ---- [tool], [rules], [checks] ----------------------------------------

struct Tool {
  std::string name;
  std::string vendor;
  std::string url;
};

struct RulesCfg {
  std::vector<std::string> disabled;          // issue ids removed from the report
  std::map<std::string, std::string> levels;  // issue id -> level name, checked at compile time
};

struct ReconChecks {
  bool cms = false;
  bool generators = true;  // the one switch with a default
  bool cloud = false;
  bool hosts = false;
  bool api = false;
  bool data = false;
  bool extensions = false;
  bool comments = false;
};

struct Checks {
  bool seo_traps = false;
  bool sitemaps = false;
  bool absolute_urls = false;
  bool security = false;
  ReconChecks recon;
};

// ---- [crawlers] ---------------------------------------------------------

struct Crawler {
  std::string name;
  std::vector<std::string> tokens;  // most specific first
  std::string category;
  std::optional<std::string> ua;    // real User-Agent; absent for tokens that never fetch
  std::optional<std::string> note;  // dictionary key or plain text
};

struct Crawlers {
  std::vector<std::string> categories;
  std::vector<std::string> ai_categories;
  std::string browser_ua;
  std::optional<std::string> bot_ua;  // when absent, browser_ua is sent
  std::vector<Crawler> list;
  std::vector<std::string> legacy_tokens;
};

// ---- [security] -----------------------------------------------------------

struct SecurityCategory {
  std::string id;
  std::string label;   // dictionary key or plain text
  std::string advice;  // dictionary key or plain text
};

struct SecuritySignature {
  std::string category;
  std::string severity;  // "high", "medium" or "low"; stored as written
  std::string reason;    // dictionary key or plain text
  std::vector<std::string> keywords;  // literal path segments
  std::optional<std::string> pattern;
};

struct SecurityCfg {
  std::vector<std::string> ignore;  // patterns
  std::vector<SecurityCategory> categories;
  std::vector<SecuritySignature> signatures;
};

// ---- [recon] --------------------------------------------------------------

struct CmsSignature {
  std::string name;
  std::string kind;
  std::vector<std::string> strong;    // patterns on lowercased rule paths
  std::vector<std::string> weak;      // patterns on lowercased rule paths
  std::vector<std::string> comments;  // patterns on lowercased comment lines
  std::vector<std::string> defaults;  // the platform's own default paths
};

struct CmsCfg {
  std::vector<std::string> disabled;  // signature names left out
  std::vector<std::string> platform_kinds;
  std::vector<CmsSignature> signatures;
};

struct GeneratorSignature {
  std::string name;
  std::vector<std::string> comments;  // patterns
  std::optional<std::string> url;
};

struct CloudProvider {
  std::string provider;
  std::string kind;
  std::string host;            // pattern on the lowercased host name
  std::string bucket = "none"; // bucket spec, parsed at compile time
};

struct CloudCfg {
  std::vector<CloudProvider> providers;
};

struct HostsCfg {
  std::string env_labels;
  std::string env_label_fallback;
  std::string env_paths;
  std::string env_path_hint;
};

struct ApiSignature {
  std::string kind;
  std::string pattern;
};

struct ApiCfg {
  std::vector<ApiSignature> signatures;
};

struct LabelledPattern {
  std::string pattern;
  std::string label;  // dictionary key or plain text
};

struct DataCfg {
  std::string feed_words;
  std::string feed_file;
  std::string feed_hint;
  std::string feed_file_wildcard;
  std::string portal_words;
  std::string search_segments;
  std::vector<std::string> search_keys;
  std::vector<std::string> filter_keys;
  std::string tracking_keys;
  std::vector<LabelledPattern> feed_kinds;
  std::string feed_fallback;
  std::vector<LabelledPattern> portal_kinds;
  std::string portal_fallback;
};

struct ExtensionGroup {
  std::vector<std::string> exts;  // without the leading dot
  std::string category;
  std::string label;
  std::string risk;
  std::optional<std::string> tech;
};

struct ExtensionsCfg {
  std::vector<ExtensionGroup> groups;
};

struct CommentsCfg {
  std::string email;
  std::string person;
  std::string person_deny;
  std::string jira;
  std::string jira_deny;
  std::string ticket_word;
  std::string iso_date;
  std::string slash_date;
  std::string text_date;
  std::string ip;
  std::string vendors;
  std::string notes;
};

struct ReconCfg {
  CmsCfg cms;
  std::vector<GeneratorSignature> generators;
  CloudCfg cloud;
  HostsCfg hosts;
  ApiCfg api;
  DataCfg data;
  ExtensionsCfg extensions;
  CommentsCfg comments;
};

// ---- the whole document ---------------------------------------------------

struct Config {
  Tool tool;
  RulesCfg rules;
  Checks checks;
  Crawlers crawlers;
  SecurityCfg security;
  ReconCfg recon;
};

}  // namespace korvex
