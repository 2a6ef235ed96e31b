/*
 * Builds the Markdown report from one Report. report_markdown assembles sixteen pieces in a fixed
 * order: a heading, then a body from one section builder (glance list, numbered actions, crawler
 * access, issues, security exposure, recon, sitemaps). Each builder reads the report, and the
 * compiled config where crawler or security categories matter. Every visible word goes through
 * translate with the locale. The markdown_text helpers (inline_code, bullet_list, markdown_table,
 * join_texts) give the lines the shapes the HTML converter understands. Builders share no state,
 * so their order is set only by the pieces array.
 */
#include "export/markdown.h"

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/category_texts.h"
#include "export/actions.h"
#include "export/markdown_text.h"
#include "url/url.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex {

using namespace recon;

namespace {

// `before`, the text and `after`, appended into one buffer.
std::string enclosed(std::string_view before, const std::string& text, std::string_view after = {}) {
  std::string out;
  out.reserve(before.size() + text.size() + after.size());
  out += before;
  out += text;
  out += after;
  return out;
}

std::string heading(const Locale& locale, std::string_view key) { return enclosed("## ", translate(locale, key)); }

// The size in KiB to one decimal, halves rounded away from zero; a whole
// number has no decimal point (1,024 bytes give "1", 1,536 give "1.5").
std::string kib_text(std::uint64_t bytes) {
  // Rounds bytes / 102.4 to whole tenths of a KiB. For example, 1,000 bytes give 9.77 tenths,
  // which round to 10 and print "1"; 1,536 bytes give exactly 15, which print "1.5".
  const auto tenths = static_cast<std::uint64_t>(std::round(static_cast<double>(bytes) / 102.4));
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
  }
  return out;
}

std::string glance_list(const Report& report, const Locale& locale) {
  const ReportSource& source = report.source;
  const ReportSummary& summary = report.summary;

  // A fetched file reports its status, size and route (proxy or direct); a file without an HTTP
  // status is described as the built-in example or as pasted text.
  std::string fetched;
  if (source.http_status) {
    fetched = translate(locale, "md.glance.fetched",
                        {{"status", std::to_string(*source.http_status)}, {"kib", kib_text(source.bytes)},
                         {"via", translate(locale, source.fetched_via == "proxy" ? "md.glance.viaProxy"
                                                                                     : "md.glance.viaDirect")}});
  } else {
    fetched = translate(locale, source.fetched_via == "example" ? "md.glance.example" : "md.glance.pasted");
  }
  // The final address goes in angle brackets so the HTML page turns it into an autolink; without
  // one, the plain name "robots.txt" stands as the source.
  std::string source_text = source.final_url ? "<" + *source.final_url + ">" : std::string("robots.txt");
  const DefaultPolicy& policy = summary.default_policy;
  std::string policy_text;
  if (policy.has_star_group) {
    policy_text = translate(locale, "md.glance.policy",
                            {{"verdict", verdict_label(locale, policy.verdict)},
                             {"disallow", std::to_string(policy.disallow_rules)},
                             {"allow", std::to_string(policy.allow_rules)}});
  } else if (policy.verdict == Verdict::blocked) {
    // No group at all, yet blocked: robots.txt answered with a server error.
    policy_text = translate(locale, "md.glance.serverError", {{"verdict", verdict_label(locale, policy.verdict)}});
  } else {
    policy_text = translate(locale, "md.glance.noStar");
  }

  // Seven items. The platform item is an empty string when no platform was found, and bullet_list
  // drops empty items, so that bullet simply disappears.
  const std::string items[] = {
      translate(locale, "md.glance.source", {{"source", std::move(source_text)}, {"fetched", std::move(fetched)}}),
      translate(locale, "md.glance.rules",
                {{"rules", std::to_string(summary.rules)},
                 {"groups", counted_message(locale, "md.groups", summary.groups)},
                 {"sitemaps", counted_message(locale, "md.sitemaps", summary.sitemaps)}}),
      translate(locale, "md.glance.default", {{"policy", std::move(policy_text)}}),
      translate(locale, "md.glance.issues",
                {{"errors", std::to_string(summary.issues.errors)},
                 {"warnings", std::to_string(summary.issues.warnings)},
                 {"notes", std::to_string(summary.issues.notes)}}),
      translate(locale, "md.glance.security",
                {{"paths", counted_message(locale, "md.sensitivePaths", sensitive_path_count(report))}}),
      translate(locale, "md.glance.ai",
                {{"blocked", std::to_string(summary.ai_training.blocked)},
                 {"total", std::to_string(summary.ai_training.total)}}),
      summary.platform ? translate(locale, "md.glance.platform", {{"name", *summary.platform}}) : std::string(),
  };
  return bullet_list(items);
}

std::string numbered_actions(const Report& report, const CompiledConfig& config, const Locale& locale) {
  const std::vector<std::string> actions =
      build_recommended_actions(report, config.config.security.categories, locale);
  std::string out;
  // Numbers start at 1 and items are joined by single line feeds, giving the "N. " shape that
  // numbered_item recognises. No actions gives an empty string.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1);
    out += ". ";
    out += actions[i];
  }
  return out;
}

std::vector<std::string> translated_headers(const Locale& locale, std::span<const std::string_view> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) out.push_back(translate(locale, key));
  return out;
}

std::string crawler_body(const Report& report, const CompiledConfig& config, const Locale& locale) {
  // The AI table takes every crawler of an "ai-" category, while the lines
  // below skip the categories listed as AI categories: a crawler of an "ai-"
  // category that is not listed shows in both.
  static constexpr std::array<std::string_view, 4> kHeaders = {"md.table.crawler", "md.table.type",
                                                               "md.table.access", "md.table.groupUsed"};
  // The three verdict labels and "none" are translated once for all rows.
  const std::string verdicts[] = {verdict_label(locale, Verdict::open), verdict_label(locale, Verdict::partial),
                                  verdict_label(locale, Verdict::blocked)};
  const std::string none = translate(locale, "md.none");
  std::vector<std::vector<std::string>> rows;
  // Only crawlers whose category starts with "ai-" get a table row; the others are summarised per
  // category in the lines below.
  for (const CrawlerResult& c : report.crawlers) {
    if (!c.category.starts_with("ai-")) continue;
    // A crawler that matched its own group shows that group's name as code. One that fell back to
    // another group shows "*", and one with no group shows the translated "none".
    std::string group = !c.group_used ? none : inline_code(c.own_group ? *c.group_used : "*");
    // The verdicts array is indexed by the Verdict value, so this relies on open, partial and
    // blocked being 0, 1 and 2 in that order.
    rows.push_back({c.name, c.category_label, verdicts[static_cast<std::size_t>(c.verdict)], std::move(group)});
  }
  // markdown_table returns an empty string when there are no rows, so with no "ai-" crawlers there
  // is no table at all.
  std::string out = markdown_table(translated_headers(locale, kHeaders), rows);

  // The crawlers of every category, in report order, gathered in one pass.
  struct CategoryCrawlers {
    const CrawlerResult* first = nullptr;
    std::vector<std::string> blocked;
    std::vector<std::string> restricted;
  };
  // The keys are views into the report's category strings and `first` points into report.crawlers,
  // so the map must not outlive the report. operator[] creates an empty entry on the first crawler
  // of a category.
  std::unordered_map<std::string_view, CategoryCrawlers> by_category;
  for (const CrawlerResult& c : report.crawlers) {
    CategoryCrawlers& entry = by_category[c.category];
    // The first crawler of a category supplies the category label used in that category's line.
    if (entry.first == nullptr) entry.first = &c;
    if (c.verdict == Verdict::blocked) entry.blocked.push_back(c.name);
    if (c.verdict == Verdict::partial) entry.restricted.push_back(c.name);
  }

  const Crawlers& crawlers = config.config.crawlers;
  // Lines follow the order of the configured categories. A category that only appears in the
  // report gets no line, and a configured category with no crawlers is skipped.
  for (const std::string& category : crawlers.categories) {
    if (list_contains(category, crawlers.ai_categories)) continue;
    const auto found = by_category.find(category);
    if (found == by_category.end()) continue;
    const CrawlerResult* first = found->second.first;
    const std::vector<std::string>& blocked = found->second.blocked;
    const std::vector<std::string>& restricted = found->second.restricted;
    std::string line;
    // For example, blocked {A, B} and restricted {C} give two bits, the blocked list "A, B" and
    // the restricted list "C", joined by "; ". With neither list, one "all allowed" sentence is
    // used instead.
    if (blocked.empty() && restricted.empty()) {
      line = translate(locale, "md.crawlers.allAllowed", {{"label", first->category_label}});
    } else {
      std::vector<std::string> bits;
      if (!blocked.empty())
        bits.push_back(translate(locale, "md.crawlers.blocked", {{"list", join_texts(blocked, ", ")}}));
      if (!restricted.empty())
        bits.push_back(translate(locale, "md.crawlers.restricted", {{"list", join_texts(restricted, ", ")}}));
      line = translate(locale, "md.crawlers.some",
                       {{"label", first->category_label}, {"bits", join_texts(bits, "; ")}});
    }
    // A blank line before each category line makes it a separate paragraph.
    out += "\n\n";
    out += line;
  }
  return out;
}

std::string issues_body(const Report& report, const Locale& locale) {
  static constexpr std::array<std::string_view, 4> kHeaders = {"md.table.where", "md.table.level", "md.table.kind",
                                                               "md.table.issue"};
  // Each level and kind label is translated once, however many issues use it.
  const std::string level_labels[] = {translate(locale, "enum.level.error"), translate(locale, "enum.level.warning")};
  // One slot per kind, which requires IssueKind::security to be the last kind. Each label is
  // translated on first use and reused afterwards.
  std::vector<std::optional<std::string>> kind_labels(static_cast<std::size_t>(IssueKind::security) + 1);
  std::vector<std::vector<std::string>> rows;
  std::uint64_t info_count = 0;
  for (const Issue& issue : report.issues) {
    // Every level other than error and warning counts as an informational note; notes are counted
    // but never tabled.
    if (issue.level != Level::error && issue.level != Level::warning) {
      ++info_count;
      continue;
    }
    std::optional<std::string>& kind = kind_labels[static_cast<std::size_t>(issue.kind)];
    if (!kind) kind = translate(locale, "enum.kind." + std::string(issue_kind_name(issue.kind)));
    rows.push_back({location_text(locale, issue.line), level_labels[static_cast<std::size_t>(issue.level)], *kind,
                    issue.message});
  }
  // With no errors or warnings, a single sentence replaces the table, and the note count is
  // appended only when notes exist.
  if (rows.empty()) {
    std::string out = translate(locale, "md.issues.none");
    if (info_count > 0) {
      out += ' ';
      out += translate(locale, "md.issues.notesInFull",
                       {{"notes", counted_message(locale, "md.informationalNotes", info_count)}});
    }
    return out;
  }
  std::string out = markdown_table(translated_headers(locale, kHeaders), rows);
  if (info_count > 0) {
    out += "\n\n";
    out += translate(locale, "md.issues.plusNotes",
                     {{"notes", counted_message(locale, "md.informationalNotes", info_count)}});
  }
  return out;
}

std::string security_body(const Report& report, const CompiledConfig& config, const Locale& locale) {
  // Only a report with no findings at all gets the "none" sentence; one whose findings are all low
  // still gets the intro.
  if (report.security.empty()) return translate(locale, "md.security.none");
  static constexpr std::array<std::string_view, 5> kHeaders = {"md.table.where", "md.table.rule", "md.table.category",
                                                               "md.table.severity", "md.table.why"};
  std::vector<std::vector<std::string>> rows;
  std::uint64_t low_count = 0;
  for (const SecurityFinding& finding : report.security) {
    // Low-severity findings are only counted and mentioned after the table.
    if (finding.severity == "low") {
      ++low_count;
      continue;
    }
    // The rule is rebuilt as "Disallow: path" inside a code span, where inline_code turns any
    // backtick in the path into an apostrophe.
    rows.push_back({location_text(locale, finding.line), inline_code("Disallow: " + finding.path),
                    category_texts(config.config.security.categories, locale, finding.category).label,
                    translate(locale, "enum.severity." + finding.severity), finding.reason});
  }
  std::string out = translate(locale, "md.security.intro");
  const std::string table = markdown_table(translated_headers(locale, kHeaders), rows);
  // The table is empty when every finding was low, leaving just the intro and the low count.
  if (!table.empty()) {
    out += "\n\n";
    out += table;
  }
  if (low_count > 0) {
    out += "\n\n";
    out += translate(locale, "md.security.plusLow",
                     {{"findings", counted_message(locale, "md.lowFindings", low_count)}});
  }
  return out;
}

std::string sitemaps_body(const Report& report, const Locale& locale) {
  if (report.sitemaps.empty()) return translate(locale, "md.sitemaps.none");
  std::vector<std::string> items;
  items.reserve(report.sitemaps.size());
  for (const SitemapRow& sitemap : report.sitemaps) {
    // The address in angle brackets becomes an autolink in the HTML page; any notes follow an em
    // dash, joined by spaces.
    std::string item = "<" + sitemap.url + ">";
    if (!sitemap.notes.empty()) {
      item += " \u2014 ";
      item += join_texts(sitemap.notes, " ");
    }
    items.push_back(std::move(item));
  }
  return bullet_list(items);
}

// Each item's path through inline code, joined ", ".
template <typename Items>
std::string path_codes(const Items& items) {
  // Works with any range whose items have a `path` member convertible to a string view.
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += inline_code(item.path);
  }
  return out;
}

// The comment part of one kind: its count and, for the first kinds, its values.
std::string comment_part(const Locale& locale, const std::vector<CommentFinding>& comments, std::string_view kind) {
  std::vector<std::string> values;
  for (const CommentFinding& c : comments) {
    if (c.kind == kind) values.push_back(c.value);
  }
  // An empty result tells recon_markdown to leave this kind out of the comments line.
  if (values.empty()) return {};
  // Dates are only counted, never listed.
  if (kind == "date") return counted_message(locale, "md.comments.dates", values.size());
  if (kind == "vendor" || kind == "note") {
    // Distinct values, first occurrence kept.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> distinct;
    for (const std::string& v : values) {
      if (seen.insert(v).second) distinct.push_back(v);
    }
    return translate(locale, kind == "vendor" ? "md.comments.vendors" : "md.comments.notes",
                     {{"list", join_texts(distinct, ", ")}});
  }
  // Any kind not named here, "ip" included, falls through to the ips key. These kinds list every
  // value, duplicates included, after their count.
  std::string_view key = kind == "email"    ? "md.comments.emails"
                         : kind == "person" ? "md.comments.names"
                         : kind == "ticket" ? "md.comments.tickets"
                                            : "md.comments.ips";
  return counted_message(locale, key, values.size()) + " (" + join_texts(values, ", ") + ")";
}

}  // namespace

std::string location_text(const Locale& locale, std::optional<std::uint32_t> line) {
  if (!line) return translate(locale, "md.file");
  return translate(locale, "md.lineRef", {{"n", std::to_string(*line)}});
}

std::string verdict_label(const Locale& locale, Verdict verdict) {
  return translate(locale, "enum.verdict." + std::string(verdict_name(verdict)));
}

std::optional<std::string> report_host(const Report& report) {
  const ReportSource& source = report.source;
  // The final address is preferred whenever it is present, even if it then fails to parse.
  const std::optional<std::string>& candidate = source.final_url ? source.final_url : source.site_url;
  if (!candidate) return std::nullopt;
  Result<Url> url = Url::parse(*candidate);
  if (!url) return std::nullopt;
  const std::optional<std::string_view> host = url->host();
  // A file address has an empty host: no host to show.
  if (!host || host->empty()) return std::nullopt;
  return std::string(*host);
}

std::string recon_markdown(const Locale& locale, const Report& report) {
  const Recon& recon = report.recon;
  std::vector<std::string> lines;
  // Every line built through add is one translated sentence with a single {list} placeholder.
  auto add = [&](std::string_view key, std::string list) {
    lines.push_back(translate(locale, key, {{"list", std::move(list)}}));
  };

  if (recon.stack.primary) {
    const PrimaryPlatform& primary = *recon.stack.primary;
    lines.push_back(translate(locale, "md.recon.platform",
                              {{"name", primary.name},
                               {"confidence", translate(locale, "enum.confidence." + primary.confidence)}}));
  }
  if (!recon.generators.empty()) {
    std::vector<std::string> names;
    for (const GeneratorFinding& g : recon.generators) names.push_back(g.name);
    add("md.recon.generators", join_texts(names, ", "));
  }
  {
    std::vector<std::string> also;
    for (const Detection& d : recon.stack.detections) {
      // The primary platform already has its own line, so it is not repeated among the other
      // detections.
      if (recon.stack.primary && d.name == recon.stack.primary->name) continue;
      also.push_back(d.name + " (" + translate(locale, "recon.cms.kind." + d.kind) + ")");
    }
    if (!also.empty()) add("md.recon.also", join_texts(also, ", "));
  }
  if (!recon.tech.empty()) add("md.recon.tech", join_texts(recon.tech, ", "));
  if (!recon.cloud.empty()) {
    std::vector<std::string> items;
    for (const CloudFinding& c : recon.cloud)
      items.push_back(c.bucket ? c.provider + " (" + inline_code(*c.bucket) + ")" : c.provider);
    add("md.recon.cloud", join_texts(items, ", "));
  }
  {
    std::vector<std::string> env;
    std::vector<std::string> other;
    // Each host goes to exactly one of the two lists, depending on whether it carries an
    // environment marker.
    for (const HostFinding& h : recon.hosts.hosts) (h.env ? env : other).push_back(inline_code(h.host));
    if (!env.empty()) add("md.recon.envHosts", join_texts(env, ", "));
    if (!other.empty()) add("md.recon.otherHosts", join_texts(other, ", "));
  }
  if (!recon.hosts.paths.empty()) add("md.recon.envPaths", path_codes(recon.hosts.paths));
  if (!recon.api.empty()) add("md.recon.api", path_codes(recon.api));
  if (!recon.data.feeds.empty()) add("md.recon.feeds", path_codes(recon.data.feeds));
  if (!recon.data.portals.empty()) add("md.recon.portals", path_codes(recon.data.portals));
  if (!recon.data.search.paths.empty()) add("md.recon.search", path_codes(recon.data.search.paths));
  {
    std::vector<std::string> risky;
    for (const ExtensionFinding& e : recon.extensions) {
      // Only extensions with risk "high" are listed, shown with a leading dot in a code span.
      if (e.risk == "high") risky.push_back(inline_code("." + e.ext));
    }
    if (!risky.empty()) add("md.recon.riskyExt", join_texts(risky, ", "));
  }
  {
    std::vector<std::string> parts;
    // This list fixes the order of the parts in the comments line.
    for (std::string_view kind : {"email", "person", "ticket", "ip", "date", "vendor", "note"}) {
      std::string part = comment_part(locale, recon.comments, kind);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    if (!parts.empty()) add("md.recon.comments", join_texts(parts, "; "));
  }
  // With no recon finding at all, one sentence replaces the list.
  if (lines.empty()) return translate(locale, "md.recon.nothing");
  return bullet_list(lines);
}

std::string report_markdown(const Report& report, const CompiledConfig& config, const Locale& locale) {
  const std::optional<std::string> host = report_host(report);
  const std::string pieces[] = {
      enclosed("# ", translate(locale, "md.title", {{"host", host ? *host : translate(locale, "md.pasted")}})),
      enclosed("_",
               translate(locale, "md.byline",
                         {{"date", std::string(unicode::take_chars(report.generated_at, 10))},
                          {"tool", report.tool.name}, {"vendor", report.tool.vendor}, {"url", report.tool.url}}),
               "_"),
      heading(locale, "md.h.glance"),
      glance_list(report, locale),
      heading(locale, "md.h.actions"),
      numbered_actions(report, config, locale),
      heading(locale, "md.h.crawlers"),
      crawler_body(report, config, locale),
      heading(locale, "md.h.issues"),
      issues_body(report, locale),
      heading(locale, "md.h.security"),
      security_body(report, config, locale),
      heading(locale, "md.h.recon"),
      recon_markdown(locale, report),
      heading(locale, "md.h.sitemaps"),
      sitemaps_body(report, locale),
  };
  // The pieces are separated by blank lines and the report ends with one line feed. An empty
  // section body still keeps its blank-line separators.
  std::string out = join_texts(pieces, "\n\n");
  out += '\n';
  return out;
}

}  // namespace korvex
