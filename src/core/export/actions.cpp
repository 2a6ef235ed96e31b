#include "export/actions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "analysis/category_texts.h"
#include "export/markdown_text.h"
#include "model/options.h"
#include "url/url.h"

namespace korvex {

namespace {

// Where-suffixes list at most this many lines before "and more".
constexpr std::size_t kWhereLines = 6;
// A security action names at most this many paths of its category.
constexpr std::size_t kShownPaths = 5;

// Which issues of the ids an action takes, by the suffix of their message key.
enum class SuffixTest : std::uint8_t { any, hint, no_hint };

// An action for the issues of some ids: added only when there are such
// issues, with the counted phrase (when the action has one) and the where-suffix.
struct IssueAction {
  std::string_view key;
  std::array<std::string_view, 3> ids;  // unused entries are empty
  std::string_view counted_name = {};   // the argument name of the counted phrase, or empty
  std::string_view counted_key = {};
  SuffixTest suffix = SuffixTest::any;
  bool removes_lines = false;  // following it deletes the issues' lines
  // The key instead when the audit knows no host of its own; empty when the
  // action reads the same either way.
  std::string_view key_without_site = {};
};

constexpr IssueAction kIssueActions[] = {
    {"md.actions.trailingSlash", {"seo.trailingSlash"}, "rules", "md.prefixRules"},
    {"md.actions.selfBlock", {"seo.selfBlock"}},
    {"md.actions.deadRules", {"seo.redundant", "seo.duplicate", "seo.overridden"}, "rules", "md.rules"},
    // Only an address of the site itself has a path worth keeping; a rule
    // naming another host is removed, not rewritten. Without a site address
    // no host is known to be another's: the owner knows which rules name
    // the site's own.
    {"md.actions.absoluteUrl", {"lint.absoluteUrl"}, "rules", "md.absoluteRules", SuffixTest::hint},
    {"md.actions.otherHostUrl", {"lint.absoluteUrl"}, "rules", "md.absoluteRules", SuffixTest::no_hint, true,
     "md.actions.unknownHostUrl"},
    {"md.actions.noSlash", {"parser.pathNoSlash"}, "paths", "md.paths"},
    {"md.actions.protocol", {"sitemap.protocolMismatch"}},
    {"md.actions.crossDomain", {"sitemap.crossDomain"}, "sitemaps", "md.sitemaps"},
    {"md.actions.relativeSitemap", {"parser.sitemapInvalid"}, "lines", "md.sitemapLines"},
};

// Deleting every rule line of a group would leave its User-agent lines to
// join the next group's, handing that group's rules to other crawlers, or, in
// the last group, an empty group, which the report then calls open to
// everything: the last of them stays out of an action that deletes lines.
void keep_groups_whole(const Report& report, std::vector<const Issue*>& matched) {
  std::unordered_set<std::uint32_t> lines;
  for (const Issue* issue : matched) {
    if (issue->line) lines.insert(*issue->line);
  }
  std::unordered_set<std::uint32_t> kept;
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    const SharedVector<Rule>& rules = report.groups[g].rules;
    if (rules.empty()) continue;
    const bool all_named =
        std::all_of(rules.begin(), rules.end(), [&](const Rule& rule) { return lines.contains(rule.line); });
    if (all_named) kept.insert(rules.back().line);
  }
  if (kept.empty()) return;
  std::erase_if(matched, [&](const Issue* issue) { return issue->line && kept.contains(*issue->line); });
}

// Whether the audit knows the site's host, as the absolute-URL check does:
// from the site address, else the address the fetch ended at.
bool knows_site_host(const Report& report) {
  if (!report.source.site_url) return false;
  const Result<Url> site = Url::parse(*report.source.site_url);
  if (!site) return false;
  const std::optional<std::string_view> host = site->host();
  return host && !host->empty();
}

void add_issue_action(std::vector<std::string>& out, const Report& report, const Locale& locale,
                      const IssueAction& action) {
  std::size_t id_count = 0;
  while (id_count < action.ids.size() && !action.ids[id_count].empty()) ++id_count;
  std::vector<const Issue*> matched =
      issues_with_ids(report.issues, std::span<const std::string_view>(action.ids.data(), id_count));
  if (action.suffix != SuffixTest::any) {
    const bool want_hint = action.suffix == SuffixTest::hint;
    std::erase_if(matched, [&](const Issue* issue) { return (issue->suffix == "hint") != want_hint; });
  }
  if (action.removes_lines) keep_groups_whole(report, matched);
  if (matched.empty()) return;
  MessageArgs args;
  if (!action.counted_name.empty())
    args.push_back({std::string(action.counted_name), counted_message(locale, action.counted_key, matched.size())});
  args.push_back({"where", where_suffix(locale, matched)});
  const bool without_site = !action.key_without_site.empty() && !knows_site_host(report);
  out.push_back(translate(locale, without_site ? action.key_without_site : action.key, args));
}

void add_security_actions(std::vector<std::string>& out, const Report& report,
                          std::span<const SecurityCategory> categories, const Locale& locale) {
  // One pass: the categories in order of their first finding that is not
  // low, and for every category its paths of any severity. A path that
  // several groups disallow has a finding in each, and is still one path:
  // it is listed and counted once, where it was first found.
  struct CategoryPaths {
    std::vector<const std::string*> shown;  // the first kShownPaths
    std::size_t count = 0;
    bool listed = false;
  };
  std::unordered_map<std::string_view, CategoryPaths> by_category;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> order;
  for (const SecurityFinding& finding : report.security) {
    CategoryPaths& paths = by_category[finding.category];
    if (seen.insert(finding.path).second) {
      if (paths.shown.size() < kShownPaths) paths.shown.push_back(&finding.path);
      ++paths.count;
    }
    if (!paths.listed && finding.severity != "low") {
      paths.listed = true;
      order.push_back(finding.category);
    }
  }
  for (std::string_view category : order) {
    const CategoryPaths& paths = by_category[category];
    std::string shown;
    for (std::size_t i = 0; i < paths.shown.size(); ++i) {
      if (i > 0) shown += ", ";
      shown += inline_code(*paths.shown[i]);
    }
    std::string more;
    if (paths.count > kShownPaths)
      more = translate(locale, "md.actions.more", {{"n", std::to_string(paths.count - kShownPaths)}});
    CategoryTexts texts = category_texts(categories, locale, category);
    out.push_back(translate(locale, "md.actions.security",
                            {{"label", std::move(texts.label)}, {"advice", std::move(texts.advice)},
                             {"paths", std::move(shown)}, {"more", std::move(more)}}));
  }
}

void add_ai_action(std::vector<std::string>& out, const Report& report, const Locale& locale) {
  const std::string& state = report.ai_status.callout.state;
  if (state == "warning") {
    std::vector<std::string> names;
    if (!report.ai_status.groups.empty()) {
      for (const AiCrawler& crawler : report.ai_status.groups.front().crawlers) {
        if (crawler.verdict != Verdict::blocked) names.push_back(crawler.name);
      }
    }
    out.push_back(translate(locale, "md.actions.aiUneven", {{"list", join_texts(names, ", ")}}));
  } else if (state == "info" && report.summary.ai_training.total > 0) {
    // Some of them partial and none blocked gives "info" only when no AI
    // training crawler has a group of its own: the "*" rules restrict them
    // all, and what is left to decide is whether to name them.
    const bool restricted =
        !report.ai_status.groups.empty() && report.ai_status.groups.front().counts.partial > 0;
    out.push_back(translate(locale, restricted ? "md.actions.aiNoneNamed" : "md.actions.aiDecide"));
  }
}

void add_list_action(std::vector<std::string>& out, const Locale& locale, std::string_view key,
                     const std::vector<std::string>& items) {
  if (items.empty()) return;
  out.push_back(translate(locale, key, {{"list", join_texts(items, ", ")}}));
}

}  // namespace

std::vector<const Issue*> issues_with_ids(std::span<const Issue> issues, std::span<const std::string_view> ids) {
  std::vector<const Issue*> out;
  for (const Issue& issue : issues) {
    if (std::find(ids.begin(), ids.end(), std::string_view(issue.id)) != ids.end()) out.push_back(&issue);
  }
  return out;
}

std::string counted_message(const Locale& locale, std::string_view key, std::uint64_t n) {
  return translate(locale, key, {{"n", std::to_string(n)}});
}

std::uint64_t sensitive_path_count(const Report& report) {
  std::unordered_set<std::string_view> paths;
  for (const SecurityFinding& finding : report.security) paths.insert(finding.path);
  return paths.size();
}

std::vector<std::string> line_numbers(std::span<const std::uint32_t> numbers, std::size_t limit) {
  std::vector<std::string> out;
  const std::size_t count = std::min(limit, numbers.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(numbers[i]));
  return out;
}

std::string where_suffix(const Locale& locale, std::span<const Issue* const> issues) {
  std::vector<std::uint32_t> lines;
  for (const Issue* issue : issues) {
    if (issue->line) lines.push_back(*issue->line);
  }
  if (lines.empty()) return {};
  if (lines.size() <= kWhereLines) {
    std::sort(lines.begin(), lines.end());
    return translate(locale, "md.where",
                     {{"n", std::to_string(lines.size())},
                      {"lines", join_texts(line_numbers(lines, kWhereLines), ", ")}});
  }
  std::partial_sort(lines.begin(), lines.begin() + kWhereLines, lines.end());
  return translate(locale, "md.whereMore", {{"lines", join_texts(line_numbers(lines, kWhereLines), ", ")}});
}

std::vector<std::string> build_recommended_actions(const Report& report, std::span<const SecurityCategory> categories,
                                                   const Locale& locale) {
  std::vector<std::string> out;
  if (report.source.redirect_limit) out.push_back(translate(locale, "md.actions.redirectChain"));
  if (report.source.http_status && is_server_error(*report.source.http_status))
    out.push_back(translate(locale, "md.actions.serverError"));

  // Only a syntax error on a line makes lines ignored; an error about the
  // fetch, a security finding or a whole-file check names no line to fix.
  std::vector<const Issue*> errors;
  for (const Issue& issue : report.issues) {
    if (issue.level == Level::error && issue.kind == IssueKind::syntax && issue.line) errors.push_back(&issue);
  }
  if (!errors.empty()) {
    out.push_back(translate(locale, "md.actions.syntaxErrors",
                            {{"errors", counted_message(locale, "md.syntaxErrors", errors.size())},
                             {"where", where_suffix(locale, errors)}}));
  }
  for (const IssueAction& action : kIssueActions) add_issue_action(out, report, locale, action);

  if (report.sitemaps.empty() && !report.rules.empty()) out.push_back(translate(locale, "md.actions.addSitemap"));
  if (has_issue(report.issues, "parser.noindex")) out.push_back(translate(locale, "md.actions.noindex"));
  if (has_issue(report.issues, "parser.crawlDelayNonStandard"))
    out.push_back(translate(locale, "md.actions.crawlDelay"));
  const DefaultPolicy& policy = report.summary.default_policy;
  if (policy.has_star_group && policy.verdict == Verdict::blocked)
    out.push_back(translate(locale, "md.actions.starBlocked"));

  add_security_actions(out, report, categories, locale);
  add_ai_action(out, report, locale);

  std::vector<std::string> buckets;
  for (const recon::CloudFinding& finding : report.recon.cloud) {
    if (finding.kind == "storage") buckets.push_back(inline_code(finding.bucket ? *finding.bucket : finding.host));
  }
  add_list_action(out, locale, "md.actions.buckets", buckets);

  std::vector<std::string> env_hosts;
  for (const recon::HostFinding& host : report.recon.hosts.hosts) {
    if (host.env) env_hosts.push_back(inline_code(host.host));
  }
  add_list_action(out, locale, "md.actions.envHosts", env_hosts);

  const bool personal = std::any_of(report.recon.comments.begin(), report.recon.comments.end(),
                                    [](const recon::CommentFinding& c) {
                                      return c.kind == "email" || c.kind == "person" || c.kind == "ip" ||
                                             c.kind == "ticket";
                                    });
  if (personal) out.push_back(translate(locale, "md.actions.personal"));
  if (has_issue(report.issues, "parser.bom")) out.push_back(translate(locale, "md.actions.bom"));

  if (out.empty()) out.push_back(translate(locale, "md.actions.none"));
  return out;
}

}  // namespace korvex
