/*
 * Builds the semantic diff of two analyses by matching records on keys. Each list comparison
 * hashes the keys of one report, then keeps, in order, the records of the other whose key is
 * absent; running it both ways gives the new and the resolved lists. Crawlers match by name
 * against the first old crawler of that name, and the two change flags compare the trimmed texts
 * and the content lines. `is_high_impact` and `findings_by_path` only read a finished diff.
 */
#include "diff/report_diff.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "diff/line_diff.h"
#include "util/unicode.h"

namespace korvex {
namespace {

// Records match on two texts at once: a finding's path and category, an
// issue's id and message. An issue's message is compared without the line
// numbers it names, so lines that only moved change no issue.
using TextPair = std::pair<std::string_view, std::string_view>;

// Mixes the first hash into the second's rather than XOR-ing two plain hashes, so a pair and its
// swapped pair do not always collide.
struct TextPairHash {
  std::size_t operator()(const TextPair& p) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(p.first);
    return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using TextPairSet = std::unordered_set<TextPair, TextPairHash>;

TextPairSet finding_keys(const std::vector<SecurityFinding>& findings) {
  TextPairSet keys;
  keys.reserve(findings.size());
  for (const SecurityFinding& f : findings) keys.emplace(f.path, f.category);
  return keys;
}

TextPairSet issue_keys(const std::vector<Issue>& issues) {
  TextPairSet keys;
  keys.reserve(issues.size());
  for (const Issue& i : issues) keys.emplace(i.id, comparable_message(i));
  return keys;
}

// The findings of `from` whose path and category `other` lacks, in order.
std::vector<DiffFinding> findings_missing(const std::vector<SecurityFinding>& from,
                                          const std::vector<SecurityFinding>& other) {
  // The set holds views into `other`, which outlives it for the whole call.
  const TextPairSet present = finding_keys(other);
  std::vector<DiffFinding> out;
  for (const SecurityFinding& f : from)
    if (!present.contains({f.path, f.category})) out.push_back({f.path, f.category, f.severity, f.reason});
  return out;
}

std::vector<DiffIssue> issues_missing(const std::vector<Issue>& from, const std::vector<Issue>& other) {
  const TextPairSet present = issue_keys(other);
  std::vector<DiffIssue> out;
  for (const Issue& i : from) {
    // The key is recomputed here with the same `comparable_message` that `issue_keys` uses, so
    // both sides strip line numbers alike.
    if (!present.contains({i.id, comparable_message(i)})) {
      out.push_back({i.id, std::string(level_name(i.level)), i.message});
    }
  }
  return out;
}

std::vector<std::string> sitemaps_missing(const std::vector<SitemapRow>& from, const std::vector<SitemapRow>& other) {
  std::unordered_set<std::string_view> present;
  present.reserve(other.size());
  for (const SitemapRow& s : other) present.insert(s.url);
  std::vector<std::string> out;
  for (const SitemapRow& s : from)
    if (!present.contains(s.url)) out.push_back(s.url);
  return out;
}

std::vector<BotChange> verdict_changes(const std::vector<CrawlerResult>& old_crawlers,
                                       const std::vector<CrawlerResult>& new_crawlers) {
  // The first old crawler of each name.
  std::unordered_map<std::string_view, const CrawlerResult*> old_by_name;
  old_by_name.reserve(old_crawlers.size());
  for (const CrawlerResult& c : old_crawlers) old_by_name.try_emplace(c.name, &c);
  std::vector<BotChange> out;
  for (const CrawlerResult& c : new_crawlers) {
    const auto it = old_by_name.find(c.name);
    // A crawler present in only one report yields no change: a new name finds no old entry, and an
    // old name is never looked up.
    if (it == old_by_name.end() || it->second->verdict == c.verdict) continue;
    out.push_back({c.name, c.category, it->second->verdict, c.verdict});
  }
  return out;
}

}  // namespace

ReportDiff diff_reports(const Analysis& old_analysis, const Analysis& new_analysis) {
  const Report& before = old_analysis.report;
  const Report& after = new_analysis.report;
  ReportDiff diff;
  // A comment-only edit sets this flag but not `is_changed` on the next line. Whitespace at either
  // end of the text changes neither.
  diff.text_changed = unicode::trim(old_analysis.text) != unicode::trim(new_analysis.text);
  diff.is_changed = detail::content_line_views(old_analysis.text) != detail::content_line_views(new_analysis.text);
  diff.bot_changes = verdict_changes(before.crawlers, after.crawlers);
  diff.new_security_findings = findings_missing(after.security, before.security);
  diff.resolved_security_findings = findings_missing(before.security, after.security);
  diff.new_issues = issues_missing(after.issues, before.issues);
  diff.resolved_issues = issues_missing(before.issues, after.issues);
  diff.added_sitemaps = sitemaps_missing(after.sitemaps, before.sitemaps);
  diff.removed_sitemaps = sitemaps_missing(before.sitemaps, after.sitemaps);
  diff.old_rules_count = before.summary.rules;
  diff.new_rules_count = after.summary.rules;
  // Skipped when the trimmed texts match, which keeps `unified_text_diff` empty as the header
  // promises.
  if (diff.text_changed) diff.unified_text_diff = unified_line_diff(old_analysis.text, new_analysis.text);
  return diff;
}

bool is_high_impact(const ReportDiff& diff) {
  return !diff.bot_changes.empty() ||
         std::any_of(diff.new_security_findings.begin(), diff.new_security_findings.end(),
                     [](const DiffFinding& f) { return f.severity == "high"; }) ||
         std::any_of(diff.new_issues.begin(), diff.new_issues.end(),
                     [](const DiffIssue& i) { return i.level == "error"; });
}

std::vector<const DiffFinding*> findings_by_path(std::span<const DiffFinding> findings) {
  std::vector<const DiffFinding*> out;
  std::unordered_set<std::string_view> seen;
  for (const DiffFinding& finding : findings) {
    // `insert(...).second` is true only on a path's first appearance. The pointers point into the
    // caller's span and stay valid only as long as that storage does.
    if (seen.insert(finding.path).second) out.push_back(&finding);
  }
  return out;
}

}  // namespace korvex
