#include "checks/lint.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "checks/shadowed.h"
#include "matcher/path_match.h"
#include "url/url.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex {
namespace {

// Fixed markers of resources that crawlers need or that users search for,
// compared with the lower-cased rule path.
constexpr std::string_view kQueryStringPatterns[] = {"/*?", "/*?*", "/?*", "*?", "*?*", "/*?$"};
constexpr std::string_view kAssetDirectories[] = {"/js/", "/css/", "/js", "/css"};
constexpr std::string_view kAssetEndings[] = {".css", ".js", ".css$", ".js$"};
constexpr std::string_view kImageDirectories[] = {"/images/", "/images", "/img/", "/image/",
                                                  "/wp-content/uploads/", "/uploads/"};
constexpr std::string_view kImageEndings[] = {".jpg$", ".jpeg$", ".png$", ".gif$", ".webp$",
                                              "*.jpg", "*.png",  "*.jpeg", "*.gif"};

// Ten distinct legacy tokens look like a copied list rather than a choice.
constexpr std::size_t kLegacyListSize = 10;

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&table)[N]) {
  return std::find(std::begin(table), std::end(table), text) != std::end(table);
}

template <std::size_t N>
bool ends_with_one_of(std::string_view text, const std::string_view (&table)[N]) {
  return std::any_of(std::begin(table), std::end(table), [&](std::string_view end) { return text.ends_with(end); });
}

// A request that a rule does not match for its casing alone, when the rule
// is case-sensitive at all. A rule without escapes is offered fully lower-
// cased, as its author would type it; with escapes, the canonical form with
// its capitals lowered, since the hex digits of an escape carry no case
// ("/caf%C3%A9" has no such request) and "%41" is a capital ("/%41dmin" has
// "/admin").
std::optional<std::string> case_example(std::string_view path) {
  if (has_percent_escape(path)) return canonical_lowered(path);
  if (std::none_of(path.begin(), path.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  return unicode::to_lower(path);
}

bool names_star(const Group& group) {
  return std::any_of(group.user_agents.begin(), group.user_agents.end(),
                     [](const UserAgent& ua) { return ua.token == "*"; });
}

// The distinct paths of every rule of the document, sorted byte-wise, so
// that all paths beginning with a given text form one contiguous run.
class PathIndex {
 public:
  explicit PathIndex(const std::vector<Group>& groups) {
    for (const Group& group : groups) {
      for (const Rule& rule : group.rules) {
        if (!rule.path.empty()) paths_.push_back(rule.path);
      }
    }
    std::sort(paths_.begin(), paths_.end());
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
  }

  // Whether some rule path is longer than `path`, begins with it and goes on
  // with a character other than "/": the sibling a bare prefix also catches.
  bool has_longer_sibling(std::string_view path) const {
    const std::size_t same = std::binary_search(paths_.begin(), paths_.end(), path) ? 1 : 0;
    std::string below(path);
    below += '/';
    return count_with_prefix(path) - same - count_with_prefix(below) > 0;
  }

 private:
  std::size_t count_with_prefix(std::string_view prefix) const {
    const auto first = std::lower_bound(paths_.begin(), paths_.end(), prefix);
    const auto last =
        std::partition_point(first, paths_.end(), [&](std::string_view p) { return p.starts_with(prefix); });
    return static_cast<std::size_t>(last - first);
  }

  std::vector<std::string_view> paths_;
};

// A rule written without "*", "$" or "?" and not ending in "/" whose last
// segment names no file: a prefix that probably meant a directory or one URL.
// A rule that matches no path catches nothing longer either.
bool is_trailing_slash_candidate(std::string_view path) {
  if (matches_no_path(path) || blocks_everything(path)) return false;
  if (path.find_first_of("*$?") != std::string_view::npos || path.ends_with('/')) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

void check_trailing_slash(const ParsedRobots& doc, IssueSink& sink) {
  std::optional<PathIndex> index;  // built on the first candidate only
  for (const Group& group : doc.groups) {
    for (const Rule& rule : group.rules) {
      if (!is_trailing_slash_candidate(rule.path)) continue;
      if (!index) index.emplace(doc.groups);
      const Level level = index->has_longer_sibling(rule.path) ? Level::warning : Level::info;
      push_issue_with_suffix(sink, level, rule.line, "seo.trailingSlash", {{"path", rule.path}},
                             rule_type_name(rule.type));
    }
  }
}

void check_self_block(const ParsedRobots& doc, IssueSink& sink) {
  for (const Group& group : doc.groups) {
    for (const Rule& rule : group.rules) {
      if (rule.type != RuleType::disallow || rule.path.empty() || blocks_everything(rule.path)) continue;
      if (pattern_matches(rule.path, "/robots.txt")) {
        push_issue(sink, Level::warning, rule.line, "seo.selfBlock", {{"path", rule.path}});
      }
    }
  }
}

void check_case(const ParsedRobots& doc, IssueSink& sink) {
  for (const Group& group : doc.groups) {
    for (const Rule& rule : group.rules) {
      // A rule that matches no path has its own finding, and no casing of a
      // request would change that.
      if (matches_no_path(rule.path)) continue;
      std::optional<std::string> example = case_example(rule.path);
      if (!example) continue;
      push_issue(sink, Level::info, rule.line, "seo.caseSensitive",
                 {{"path", rule.path}, {"lower", std::move(*example)}});
    }
  }
}

// Rules of the "*" groups that keep every crawler away from query strings,
// scripts, styles or images.
void check_blocked_resources(const ParsedRobots& doc, IssueSink& sink) {
  for (const Group& group : doc.groups) {
    if (!names_star(group)) continue;
    for (const Rule& rule : group.rules) {
      // "app.js" written without its "/" blocks no script at all.
      if (rule.type != RuleType::disallow || matches_no_path(rule.path)) continue;
      const std::string lower = unicode::to_lower(rule.path);
      std::string_view id;
      Level level = Level::warning;
      if (is_one_of(lower, kQueryStringPatterns)) {
        id = "seo.queryStringBlock";
      } else if (is_one_of(lower, kAssetDirectories)) {
        id = "seo.assetBlock";
      } else if (ends_with_one_of(lower, kAssetEndings)) {
        id = "seo.cssJsBlock";
      } else if (is_one_of(lower, kImageDirectories) || ends_with_one_of(lower, kImageEndings)) {
        id = "seo.imageBlock";
        level = Level::info;
      } else {
        continue;
      }
      push_issue(sink, level, rule.line, id, {{"path", rule.path}});
    }
  }
}

void check_shadowed(const ParsedRobots& doc, IssueSink& sink) {
  check_dead_rules(doc.groups, [&](std::string_view token) {
    return translate(*sink.locale, "seo.mergedScope", {{"token", std::string(token)}});
  }, sink);
}

std::optional<std::string_view> host_of(const Url& url) {
  const std::optional<std::string_view> host = url.host();
  if (!host || host->empty()) return std::nullopt;
  return host;
}

// The URL parser writes IPv4 hosts in dotted decimal and IPv6 hosts in
// brackets; neither has a registrable domain to share with another host.
bool is_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The audited site's address, when one is known and parses.
std::optional<Url> site_url(std::optional<std::string_view> site_text) {
  if (!site_text) return std::nullopt;
  Result<Url> parsed = Url::parse(*site_text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void check_sitemaps(const ParsedRobots& doc, const std::optional<Url>& site, IssueSink& sink) {
  const std::optional<std::string_view> site_host = site ? host_of(*site) : std::nullopt;

  std::unordered_map<std::string, std::uint32_t> first_line;  // canonical URL -> its first line
  for (const SitemapRef& ref : doc.sitemaps) {
    if (!ref.valid) continue;
    Result<Url> parsed = Url::parse(ref.url);
    if (!parsed) continue;
    const Url& url = *parsed;
    const std::string& key = url.href();
    const auto [seen, fresh] = first_line.try_emplace(key, ref.line);
    if (!fresh) {
      push_issue(sink, Level::info, ref.line, "sitemap.duplicate", {{"line", std::to_string(seen->second)}});
      continue;
    }
    const std::optional<std::string_view> host = host_of(url);
    if (!site_host || !host) continue;

    if (site->scheme() == "https" && url.scheme() == "http") {
      // Only the scheme changes: an "http:" later in the path or query is
      // part of the address and stays as it is.
      std::string secure = "https";
      secure.append(std::string_view(key).substr(url.scheme().size()));
      push_issue(sink, Level::warning, ref.line, "sitemap.protocolMismatch", {{"url", std::move(secure)}});
    } else if (site->scheme() == "http" && url.scheme() == "https") {
      push_issue(sink, Level::info, ref.line, "sitemap.httpsOnHttp");
    }

    if (normalize_host(*host) == normalize_host(*site_host)) continue;
    const bool same_domain = !is_ip_host(*host) && !is_ip_host(*site_host) &&
                             registrable_domain(*host) == registrable_domain(*site_host);
    const MessageArgs args{{"host", std::string(*host)}, {"site", std::string(*site_host)}};
    if (same_domain) {
      push_issue(sink, Level::info, ref.line, "sitemap.otherSubdomain", args);
    } else {
      push_issue(sink, Level::warning, ref.line, "sitemap.crossDomain", args);
    }
  }
}

// A rule written as an address of the audited site itself probably meant its
// path, so the path is offered; on another host (a staging copy, someone
// else's site) the path would block the same page of this site, which the
// rule never named, so none is offered.
void check_absolute_urls(const ParsedRobots& doc, const std::optional<Url>& site, IssueSink& sink) {
  const std::optional<std::string_view> site_host = site ? host_of(*site) : std::nullopt;
  const std::optional<std::string> own_host =
      site_host ? std::optional<std::string>(normalize_host(*site_host)) : std::nullopt;
  for (const Group& group : doc.groups) {
    for (const Rule& rule : group.rules) {
      if (!is_http_url(rule.path)) continue;
      std::string path;
      if (Result<Url> url = Url::parse(rule.path)) {
        const std::optional<std::string_view> host = host_of(*url);
        if (own_host && host && normalize_host(*host) == *own_host) path = url_path_and_query(*url);
      }
      const bool hint = !path.empty();
      const MessageArgs args{{"rule", rule_text(rule)}, {"path", std::move(path)}};
      if (hint) {
        push_issue_with_suffix(sink, Level::warning, rule.line, "lint.absoluteUrl", args, "hint");
      } else {
        push_issue(sink, Level::warning, rule.line, "lint.absoluteUrl", args);
      }
    }
  }
}

void check_legacy_bots(const ParsedRobots& doc, const StringSet& legacy, IssueSink& sink) {
  if (legacy.empty()) return;
  std::unordered_set<std::string> counted;
  std::optional<std::uint32_t> first;
  for (const Group& group : doc.groups) {
    for (const UserAgent& ua : group.user_agents) {
      std::string value = unicode::to_lower(unicode::trim(ua.value));
      if (!legacy.contains(value)) continue;
      if (counted.insert(std::move(value)).second && !first) first = ua.line;
    }
  }
  if (counted.size() >= kLegacyListSize) {
    push_issue(sink, Level::info, first, "lint.legacyBadBots", {{"n", std::to_string(counted.size())}});
  }
}

}  // namespace

std::vector<Issue> run_checks(const ParsedRobots& document, std::optional<std::string_view> site,
                              const CompiledConfig& config, const LocalePtr& locale) {
  const Checks& checks = config.config.checks;
  IssueSink seo(locale, IssueKind::seo_trap);
  IssueSink sitemaps(locale, IssueKind::sitemap);
  // Absolute URLs are reported with the seo traps' kind, whatever their id says.
  IssueSink absolute(locale, IssueKind::seo_trap);
  IssueSink legacy(locale, IssueKind::lint);

  if (checks.seo_traps) {
    check_trailing_slash(document, seo);
    check_self_block(document, seo);
    check_case(document, seo);
    check_blocked_resources(document, seo);
    check_shadowed(document, seo);
    check_legacy_bots(document, config.legacy_tokens, legacy);
  }
  const std::optional<Url> site_address = site_url(site);
  if (checks.sitemaps) check_sitemaps(document, site_address, sitemaps);
  if (checks.absolute_urls) check_absolute_urls(document, site_address, absolute);

  std::vector<Issue> out = std::move(seo.issues);
  append_issues(out, std::move(sitemaps.issues));
  append_issues(out, std::move(absolute.issues));
  append_issues(out, std::move(legacy.issues));
  return out;
}

void append_issues(std::vector<Issue>& target, std::vector<Issue>&& source) {
  target.reserve(target.size() + source.size());
  std::move(source.begin(), source.end(), std::back_inserter(target));
  source.clear();
}

}  // namespace korvex
