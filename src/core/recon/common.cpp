/*
 * Builds the views of a parsed robots.txt that the reconnaissance steps share: lower-cased rules
 * with their literal patterns, comment lines, and path segment splits. lowercased_rules adds the
 * document's skipped rules to the group rules and puts them back in line order. ReconInput parses
 * sitemap and rule addresses on the first call of each accessor and caches them in mutable
 * members. Each cached vector lines up index by index with document.sitemaps or rules, so callers
 * can read both with one index.
 */
#include "recon/common.h"

#include <algorithm>
#include <optional>

#include "util/unicode.h"

namespace korvex::recon {

std::string literal_pattern(std::string_view pattern) {
  // Only one trailing "$" goes, and it goes before the stars are dropped, so "/a*$" gives "/a" and
  // "/a$$" gives "/a$".
  if (pattern.ends_with('$')) pattern.remove_suffix(1);
  std::string out;
  out.reserve(pattern.size());
  for (char ch : pattern) {
    if (ch != '*') out += ch;
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::string literal = literal_pattern(unicode::to_lower(path));
  // The query is cut after the wildcards are removed, so "/Search*?q=" becomes "/search?q=" and
  // then "/search".
  if (const std::size_t q = literal.find('?'); q != std::string::npos) literal.resize(q);
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The test uses "<=" so the piece after the last slash is still taken. When no slash remains,
  // slash becomes size and start moves past the end, which ends the loop.
  while (start <= literal.size()) {
    std::size_t slash = literal.find('/', start);
    if (slash == std::string::npos) slash = literal.size();
    // Empty pieces from leading, doubled or trailing slashes are skipped: "/a//b/" gives "a" and
    // "b".
    if (slash > start) segments.push_back(literal.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

namespace {

void add_lowercased(std::vector<LowercasedRule>& out, const Rule& rule, const Group& group) {
  // Rules with an empty path appear in no list.
  if (rule.path.empty()) return;
  std::string lower = unicode::to_lower(rule.path);
  std::string literal = literal_pattern(lower);
  // literal is computed from lower before lower is moved into the entry.
  out.push_back(LowercasedRule{std::move(lower), &rule, &group, std::move(literal)});
}

}  // namespace

std::vector<LowercasedRule> lowercased_rules(std::span<const Group> groups) {
  std::vector<LowercasedRule> out;
  for (const Group& group : groups) {
    for (const Rule& rule : group.rules) add_lowercased(out, rule, group);
  }
  return out;
}

std::vector<LowercasedRule> lowercased_rules(const ParsedRobots& document) {
  std::vector<LowercasedRule> out = lowercased_rules(document.groups);
  if (document.skipped_rules.empty()) return out;
  for (const SkippedRule& skipped : document.skipped_rules) {
    // skipped.group must be a valid index into document.groups.
    add_lowercased(out, skipped.rule, document.groups[skipped.group]);
  }
  // The groups' rules are in file order already; the skipped ones join them.
  std::stable_sort(out.begin(), out.end(),
                   [](const LowercasedRule& a, const LowercasedRule& b) { return a.rule->line < b.rule->line; });
  return out;
}

std::vector<CommentLine> collect_comments(const ParsedRobots& document) {
  std::vector<CommentLine> out;
  for (const RobotsLine& line : document.lines) {
    if (auto comment = comment_text(line)) out.push_back(CommentLine{comment->first, std::move(comment->second)});
  }
  return out;
}

std::vector<std::string_view> slash_segments(std::string_view path) {
  std::vector<std::string_view> out;
  slash_segments(path, out);
  return out;
}

// The views borrow from path, so path must outlive out.
void slash_segments(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

namespace {

std::optional<Url> parsed_url(std::string_view text) {
  Result<Url> url = Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

const std::vector<std::optional<Url>>& ReconInput::sitemap_urls() const {
  if (!sitemap_urls_) {
    auto& out = sitemap_urls_.emplace();
    out.reserve(document.sitemaps.size());
    for (const SitemapRef& sitemap : document.sitemaps) {
      // Invalid sitemaps still get an empty entry, which keeps the indices matched with
      // document.sitemaps.
      out.push_back(sitemap.valid ? parsed_url(sitemap.url) : std::nullopt);
    }
  }
  return *sitemap_urls_;
}

const std::vector<std::optional<Url>>& ReconInput::rule_urls() const {
  if (!rule_urls_) {
    auto& out = rule_urls_.emplace();
    out.reserve(rules.size());
    for (const LowercasedRule& rule : rules) {
      // The original-case path is tested and parsed, not the lower-cased entry.path.
      out.push_back(is_http_url(rule.rule->path) ? parsed_url(rule.rule->path) : std::nullopt);
    }
  }
  return *rule_urls_;
}

bool is_version_segment(std::string_view segment) {
  // Only a lower-case "v" counts: "v12" is true, while "V2" and "v" are false.
  return segment.size() >= 2 && segment.front() == 'v' &&
         std::all_of(segment.begin() + 1, segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace korvex::recon
