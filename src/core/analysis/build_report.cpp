/*
 * Builds the Report for one audited document and configuration. The reconnaissance runs first,
 * because its primary platform feeds the security pass and the summary. One crawler access list is
 * made and used for both the AI status card and the crawler table. The group reports are made
 * before the rule rows, which read their indexes and user agents. A single LineNotes index over
 * the document's issues gives each rule and sitemap row the messages on its line. The summary
 * counts are taken last, from the finished tables.
 */
#include "analysis/build_report.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "analysis/queries.h"
#include "analysis/security.h"
#include "analysis/verdicts.h"
#include "matcher/access.h"
#include "recon/common.h"
#include "recon/recon.h"
#include "util/version.h"

namespace korvex {
namespace {

ReportTool report_tool(const CompiledConfig& config) {
  const Tool& tool = config.config.tool;
  return ReportTool{tool.name, tool.vendor, tool.url, std::string(kToolVersion)};
}

// With a fetch, the answer's URLs, status, content type, size, truncation and redirects are copied
// as they are; without one, only the origin and byte count are filled.
ReportSource report_source(const ReportContext& context) {
  ReportSource source;
  source.site_url = context.site_url;
  if (context.fetch) {
    const FetchInfo& fetch = *context.fetch;
    source.robots_url = fetch.robots_url;
    source.final_url = fetch.final_url;
    source.fetched_via = fetch.source;
    source.http_status = fetch.status;
    source.content_type = fetch.content_type;
    source.bytes = fetch.bytes;
    source.truncated = fetch.truncated;
    source.redirects = fetch.redirects;
    source.redirect_limit = fetch.redirect_limit;
  } else {
    // With no fetch, a given site URL marks the text as "example" and none as "pasted"; bytes is
    // then the size of the audited text.
    source.fetched_via = context.site_url ? "example" : "pasted";
    source.bytes = context.text.size();
  }
  return source;
}

// Group indexes start at 1, since the counter is increased before use. Only non-empty agent tokens
// are kept, so tokens can be shorter than user_agents: three agents with one empty token give two
// tokens.
std::vector<GroupReport> group_reports(const ParsedRobots& document) {
  std::vector<GroupReport> out;
  out.reserve(document.groups.size());
  std::uint64_t index = 0;
  for (const Group& group : document.groups) {
    GroupReport report;
    report.index = ++index;
    std::vector<std::string> values;
    values.reserve(group.user_agents.size());
    for (const UserAgent& agent : group.user_agents) {
      values.push_back(agent.value);
      if (!agent.token.empty()) report.tokens.push_back(agent.token);
    }
    report.user_agents = std::move(values);
    report.start_line = group.start_line;
    report.end_line = group.end_line;
    report.crawl_delay = group.crawl_delay;
    report.rules = group.rules;
    out.push_back(std::move(report));
  }
  return out;
}

// Every Allow and Disallow of every group, none skipped, group by group.
std::vector<RuleRow> rule_rows(std::span<const GroupReport> groups, const LineNotes& notes) {
  std::vector<RuleRow> out;
  // The rules of all groups are summed first, so the row vector is reserved once.
  std::size_t rules = 0;
  for (const GroupReport& group : groups) rules += group.rules.size();
  out.reserve(rules);
  for (const GroupReport& group : groups) {
    for (const Rule& rule : group.rules) {
      // Each row carries its own copy of its group's user agents and the notes for the rule's
      // line.
      out.push_back(RuleRow{group.index, group.user_agents, rule.type, rule.path, rule.line, notes.notes(rule.line)});
    }
  }
  return out;
}

std::vector<SitemapRow> sitemap_rows(const ParsedRobots& document, const LineNotes& notes) {
  std::vector<SitemapRow> out;
  out.reserve(document.sitemaps.size());
  for (const SitemapRef& sitemap : document.sitemaps) {
    out.push_back(SitemapRow{sitemap.url, sitemap.line, sitemap.valid, notes.notes(sitemap.line)});
  }
  return out;
}

// Info issues count as notes; each issue adds to exactly one of the three counts.
IssueCounts count_issues(std::span<const Issue> issues) {
  IssueCounts counts;
  for (const Issue& issue : issues) {
    switch (issue.level) {
      case Level::error: ++counts.errors; break;
      case Level::warning: ++counts.warnings; break;
      case Level::info: ++counts.notes; break;
    }
  }
  return counts;
}

Directives report_directives(const ParsedRobots& document) {
  Directives directives;
  directives.host = document.host;
  directives.clean_params.reserve(document.clean_params.size());
  for (const CleanParam& param : document.clean_params) {
    // The parameter lists are copied, so the directives own them apart from the document.
    directives.clean_params.push_back(CleanParam{copy_strings(param.params), param.path, param.line, param.valid});
  }
  return directives;
}

// What a crawler with no group of its own meets: the "*" groups, when any.
DefaultPolicy default_policy(const ParsedRobots& document) {
  // With no crawler tokens given, the summary speaks only of the "*" groups; a token in the result
  // means such a group exists.
  AccessSummary summary = access_summary(document.groups, std::span<const std::string>{});
  DefaultPolicy policy;
  policy.has_star_group = summary.token.has_value();
  // Without a "*" group no rules apply, so the verdict handed to document_access is open, not
  // whatever the summary held.
  if (!policy.has_star_group) summary.verdict = Verdict::open;
  policy.verdict = document_access(document, summary).verdict;
  policy.allow_rules = summary.allow_rules;
  policy.disallow_rules = summary.disallow_rules;
  return policy;
}

}  // namespace

namespace detail {
// Each entry of each list counts once; the nested lists are counted by their own sizes.
std::uint64_t recon_finding_count(const Recon& recon) {
  return recon.stack.detections.size() + recon.generators.size() + recon.cloud.size() + recon.hosts.hosts.size() +
         recon.hosts.paths.size() + recon.api.size() + recon.data.feeds.size() + recon.data.portals.size() +
         recon.data.search.paths.size() + recon.extensions.size() + recon.comments.size();
}
}  // namespace detail

LineNotes::LineNotes(std::span<const Issue> issues) {
  for (const Issue& issue : issues) {
    // Issues with no line are left out; the stored pointers refer into `issues`, which must
    // outlive the index.
    if (issue.line) by_line_.emplace_back(*issue.line, &issue.message);
  }
  // A stable sort keeps list order among the issues of one line.
  std::stable_sort(by_line_.begin(), by_line_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

LineNoteList LineNotes::notes(std::uint32_t line) const {
  LineNoteList out;
  const auto first = std::lower_bound(by_line_.begin(), by_line_.end(), line,
                                      [](const auto& entry, std::uint32_t l) { return entry.first < l; });
  auto last = first;
  while (last != by_line_.end() && last->first == line) ++last;
  out.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) out.push_back(*it->second);
  return out;
}

std::vector<std::string> copy_strings(std::span<const std::string> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

Report build_report(const ReportContext& context, const CompiledConfig& config, const Locale& locale) {
  // This form makes the crawler texts afresh on every call.
  return build_report(context, config, locale, make_crawler_texts(config.config.crawlers.list, locale));
}

Report build_report(const ReportContext& context, const CompiledConfig& config, const Locale& locale,
                    const CrawlerTexts& texts) {
  const ParsedRobots& document = context.document;
  Report report;

  // The rules lower-cased once, for the reconnaissance and the security pass.
  const recon::ReconInput input(document);
  // The recon input is built once and lower-cases the rules; the recon uses the report date from
  // the context.
  report.recon = run_recon(input, context.site_url, config, locale, context.date);

  // This needs the recon done first: the primary platform it found picks the platform's default
  // paths.
  report.security = security_findings(input.rules, config, report.recon.stack.primary, locale);
  // Computed once and used by both the AI status and the crawler rows.
  const std::vector<CrawlerAccess> accesses = access_for_crawlers(config.config.crawlers.list, texts, document);
  report.ai_status = ai_status(accesses, config.config.crawlers.ai_categories, texts, locale);

  // Must come before rule_rows, which reads each group's index and agents.
  report.groups = group_reports(document);
  const LineNotes notes(document.issues);
  report.rules = rule_rows(report.groups, notes);
  report.sitemaps = sitemap_rows(document, notes);
  report.issues = document.issues;
  report.crawlers = crawler_results(accesses, texts);

  report.schema = context.schema_url;
  report.schema_version = std::string(kReportSchemaVersion);
  report.generated_at = context.generated_at;
  report.language = locale.lang;
  report.tool = report_tool(config);
  report.source = report_source(context);
  report.directives = report_directives(document);
  report.security_categories = security_categories(config.config.security.categories, report.security, locale);

  ReportSummary& summary = report.summary;
  summary.groups = report.groups.size();
  summary.rules = report.rules.size();
  summary.sitemaps = report.sitemaps.size();
  summary.issues = count_issues(report.issues);
  summary.security_findings = report.security.size();
  summary.recon_findings = detail::recon_finding_count(report.recon);
  summary.default_policy = default_policy(document);
  summary.ai_training = ai_training_count(report.ai_status);
  // The platform is left unset when the recon names no primary platform.
  if (report.recon.stack.primary) summary.platform = report.recon.stack.primary->name;

  report.raw = context.text;
  return report;
}

}  // namespace korvex
