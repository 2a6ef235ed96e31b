#pragma once
// The audit report: everything the renderers, the diff, the command line and
// the Python API show about one robots.txt. Built once per analysis and never
// changed afterwards. It holds no reference into the document, the
// configuration or the dictionary; what it repeats of the document (the
// issues, the analysed text, each group's User-agent values) it shares with
// the document instead of copying, so a copy of a report is cheap and the
// holders of one list all read the same buffer.
//
// Every record lists its fields in the order of the report's JSON keys, each
// member named after its key in snake_case ("schemaVersion" is
// `schema_version`, "$schema" is `schema`). Renderers walk them in this order.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "model/issue.h"
#include "model/options.h"
#include "model/robots.h"
#include "model/shared_text.h"
#include "model/shared_vector.h"
#include "model/verdict.h"
#include "recon/recon.h"

namespace korvex {

// Written as "schemaVersion" in every report.
inline constexpr std::string_view kReportSchemaVersion = "1.3.0";

struct ReportTool {
  std::string name;     // [tool] as configured
  std::string vendor;
  std::string url;
  std::string version;  // the program version
};

struct ReportSource {
  std::optional<std::string> site_url;   // the siteUrl option, else the fetch's final address
  std::optional<std::string> robots_url; // absent without a fetch
  std::optional<std::string> final_url;  // absent without a fetch
  std::string fetched_via;               // the fetch's source; else "example" or "pasted"
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> content_type;  // as sent
  std::uint64_t bytes = 0;                  // without a fetch: byte length of the analysed text
  bool truncated = false;
  std::vector<Redirect> redirects;
  bool redirect_limit = false;
};

struct IssueCounts {
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::uint64_t notes = 0;  // level info
};

// What a crawler without a group of its own meets.
struct DefaultPolicy {
  bool has_star_group = false;
  Verdict verdict = Verdict::open;  // "open" when there is no "*" group
  std::uint64_t allow_rules = 0;
  std::uint64_t disallow_rules = 0;
};

// The first AI category's crawlers: how many are blocked, of how many.
struct AiTrainingCount {
  std::uint64_t blocked = 0;
  std::uint64_t total = 0;
};

struct ReportSummary {
  std::uint64_t groups = 0;
  std::uint64_t rules = 0;
  std::uint64_t sitemaps = 0;
  IssueCounts issues;
  std::uint64_t security_findings = 0;
  std::uint64_t recon_findings = 0;
  DefaultPolicy default_policy;
  AiTrainingCount ai_training;
  std::optional<std::string> platform;  // the primary platform, whatever its confidence
};

// The messages of the issues on one line, in list order. Each is a view of
// the message of an issue in the report's issue list, whose buffer the report
// shares and never changes; a report made by hand may give any text that
// outlives it.
struct LineNoteList : std::vector<std::string_view> {
  using std::vector<std::string_view>::vector;

  friend bool operator==(const LineNoteList& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

struct GroupReport {
  std::uint64_t index = 0;                  // from 1, in file order
  SharedVector<std::string> user_agents;    // values as written
  std::vector<std::string> tokens;       // product tokens, empty ones left out
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::optional<double> crawl_delay;
  SharedVector<Rule> rules;  // the document group's list; written with the keys "type", "path", "line"
};

// One rule of the flat rule table.
struct RuleRow {
  std::uint64_t group = 0;  // the index of its group
  SharedVector<std::string> user_agents;  // its group's list, shared
  RuleType type = RuleType::disallow;
  // As written: a view of the path of the rule in its group's list, which the
  // report shares and never changes; a row made by hand may give any text
  // that outlives it.
  std::string_view path;
  std::uint32_t line = 0;
  LineNoteList notes;  // messages of the issues on the same line
};

struct SitemapRow {
  std::string url;  // as written
  std::uint32_t line = 0;
  bool valid = false;
  LineNoteList notes;
};

struct Directives {
  std::optional<HostDirective> host;
  std::vector<CleanParam> clean_params;
};

// The access of one catalogue crawler.
struct CrawlerResult {
  std::string name;
  std::string category;        // category id
  SharedText category_label;              // translated
  SharedVector<std::string> tokens;       // as configured
  std::optional<SharedText> note;         // translated; absent when it has none
  std::optional<std::string> group_used;  // the token whose groups apply, "*", or absent
  bool own_group = false;                 // a group names one of its own tokens
  Verdict verdict = Verdict::open;
  bool root_allowed = true;
  std::uint64_t allow_rules = 0;
  std::uint64_t disallow_rules = 0;
  std::optional<double> crawl_delay;
};

struct Callout {
  std::string state;  // "ok", "info" or "warning"
  std::string text;   // translated
};

struct VerdictCounts {
  std::uint64_t open = 0;
  std::uint64_t partial = 0;
  std::uint64_t blocked = 0;
};

struct AiCrawler {
  std::string name;
  Verdict verdict = Verdict::open;
  std::optional<std::string> group_used;
  SharedText explanation;  // which group applies, then the crawler's note when it has one
};

struct AiGroup {
  std::string category;  // the AI category id
  std::string label;     // translated
  VerdictCounts counts;
  std::vector<AiCrawler> crawlers;  // catalogue order
  // Not part of the JSON form: per entry of `crawlers`, whether that crawler
  // has a group of its own.
  std::vector<bool> own_groups;
};

// The AI status card.
struct AiStatus {
  std::string headline;
  Callout callout;
  std::vector<AiGroup> groups;  // one per configured AI category, in configuration order
};

// One sensitive Disallow path.
struct SecurityFinding {
  std::string path;  // as written
  std::uint32_t line = 0;
  std::vector<std::string> user_agents;  // User-agent values of its group
  std::string category;                  // of the deciding signature
  std::string severity;                  // "high", "medium", "low" as configured, or "info"
  std::string reason;                    // translated
};

struct Report {
  std::string schema;          // "$schema"
  std::string schema_version;  // kReportSchemaVersion
  std::string generated_at;
  std::string language;  // of the Locale every text was translated with
  ReportTool tool;
  ReportSource source;
  ReportSummary summary;
  std::vector<GroupReport> groups;      // file order
  std::vector<RuleRow> rules;           // group by group, file order within each
  std::vector<SitemapRow> sitemaps;     // file order
  Directives directives;
  SharedVector<Issue> issues;           // parser, checks, fetch; after the [rules] filter; the document's list
  std::vector<CrawlerResult> crawlers;  // catalogue order
  AiStatus ai_status;
  std::vector<SecurityFinding> security;
  // Configured categories used by at least one finding, in configuration
  // order, label and advice translated.
  std::vector<SecurityCategory> security_categories;
  Recon recon;
  SharedText raw;  // the analysed text, shared with the analysis
};

}  // namespace korvex
