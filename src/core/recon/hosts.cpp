#include "recon/hosts.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "recon/comments.h"
#include "recon/common.h"
#include "url/text_patterns.h"
#include "url/url.h"
#include "url/url_util.h"
#include "util/process_init.h"
#include "util/regex.h"
#include "util/thread_caches.h"
#include "util/unicode.h"

namespace korvex::recon {

namespace {

// The fixed patterns below are made as the library initialises and never
// destroyed, so no exit-time destructor races a worker thread.
//
// E-mail addresses in comments, blanked out before hosts are sought so that
// the domain of an address is never taken for a host. Fixed, unlike the
// configured comment patterns.
constinit MadeAtInit<const Regex> g_comment_email{"the pattern of e-mail addresses in comments"};
// One letter, and one word character, as the regex engine reads them.
constinit MadeAtInit<const Regex> g_engine_letter{"the pattern of one letter"};
constinit MadeAtInit<const Regex> g_engine_word{"the pattern of one word character"};

void make_host_patterns() {
  if (!g_comment_email.is_made())
    g_comment_email.set(new Regex(Regex::must(R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", {.jit = true})));
  if (!g_engine_letter.is_made()) g_engine_letter.set(new Regex(Regex::must("(?i)^[a-z]$")));
  if (!g_engine_word.is_made()) g_engine_word.set(new Regex(Regex::must(R"(^\w$)")));
}

[[maybe_unused]] const bool kHostPatternsInit = register_process_init(InitRank::host_patterns, make_host_patterns);

const Regex& comment_email_regex() { return *g_comment_email; }

struct HostMention {
  std::string host;  // lower-cased
  std::string_view source;
  std::uint32_t line = 0;
  std::string text;
};

// Collects sightings of hosts, leaving out the site's own host with or
// without "www.".
class MentionList {
 public:
  explicit MentionList(std::optional<std::string> site_host)
      : site_host_(std::move(site_host)),
        site_normalized_(site_host_ ? std::optional<std::string>(normalize_host(*site_host_)) : std::nullopt) {}

  void add(std::string_view host, std::uint32_t line, std::string_view source, std::string_view text) {
    std::string lower = unicode::to_lower(host);
    if (site_normalized_ && normalize_host(lower) == *site_normalized_) return;
    mentions_.push_back(HostMention{std::move(lower), source, line, std::string(text)});
  }

  const std::optional<std::string>& site_host() const { return site_host_; }
  const std::vector<HostMention>& mentions() const { return mentions_; }

 private:
  std::optional<std::string> site_host_;
  std::optional<std::string> site_normalized_;
  std::vector<HostMention> mentions_;
};

std::optional<std::string> site_host_of(std::optional<std::string_view> site_url) {
  if (!site_url) return std::nullopt;
  const Result<Url> url = Url::parse(*site_url);
  if (!url || !url->host()) return std::nullopt;
  return unicode::to_lower(*url->host());
}

// The Host directive's value without its scheme prefixes (only the all-lower
// and all-upper spellings), cut at the first "/".
std::string_view host_directive_host(std::string_view value) {
  for (std::string_view prefix : {"https://", "http://", "HTTPS://", "HTTP://"}) {
    while (value.starts_with(prefix)) value.remove_prefix(prefix.size());
  }
  return value.substr(0, value.find('/'));
}

// ---- Domain names in text --------------------------------------------------
//
// domain_in_text_regex() is "\b((?:L\.)+[a-z]{2,10})\b" case-insensitively,
// with L a label of 1 to 63 letters, digits and inner hyphens. Searching with
// it from every word start of a long run such as "a1.a1.a1..." walks the
// whole run each time. The scan below gives the same matches in one pass:
// - "L\." from a position can end in one place only (labels hold no dot), so
//   the labels from a start form a chain of positions;
// - the greedy repetition keeps the longest chain prefix after which a final
//   label of 2 to 10 letters ends at a word boundary; the final letters can
//   only be the whole run of letters there, or the boundary fails;
// - so, right to left, each position knows the end of the best match that
//   continues from it.
// Which characters are letters and word characters is asked of the regex
// engine itself, so case-insensitive matches outside ASCII (the long s, the
// Kelvin sign) and Unicode word characters agree with the pattern.

enum CharClass : std::uint8_t {
  kLabel = 1,   // [a-z0-9] case-insensitively
  kLetter = 2,  // [a-z] case-insensitively
  kWord = 4,    // \w
  kHyphen = 8,
  kDot = 16,
};

std::uint8_t ascii_class(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return kLabel | kLetter | kWord;
  if (cp >= '0' && cp <= '9') return kLabel | kWord;
  if (cp == '_') return kWord;
  if (cp == '-') return kHyphen;
  if (cp == '.') return kDot;
  return 0;
}

std::uint8_t engine_class(char32_t cp) {
  const Regex& letter = *g_engine_letter;
  const Regex& word = *g_engine_word;
  std::string text;
  unicode::append_utf8(text, cp);
  std::uint8_t cls = 0;
  if (letter.is_match(text)) cls |= kLabel | kLetter;
  if (word.is_match(text)) cls |= kWord;
  return cls;
}

// Working arrays of domain_names_in_text, kept per thread between calls so
// that a file's many comments do not each allocate them anew; comments are
// short, so they stay small.
struct Scratch {
  std::vector<std::size_t> offset;  // byte offset of each character, and the end
  std::vector<std::uint8_t> cls;
  std::vector<std::size_t> segment_end;
  std::vector<std::size_t> letters;
  std::vector<std::size_t> best;
  std::vector<std::size_t> next;
};

const ThreadCache<Scratch> kScratch;

Scratch& scratch_of_this_thread() { return kScratch.get(); }

}  // namespace

namespace detail {

std::vector<TextSpan> domain_names_in_text(std::string_view text) {
  std::vector<TextSpan> out;
  // Every name holds a dot; the pattern finds nothing in text that is not UTF-8.
  if (text.find('.') == std::string_view::npos || !unicode::is_valid_utf8(text)) return out;
  Scratch& scratch = scratch_of_this_thread();
  std::vector<std::size_t>& offset = scratch.offset;
  std::vector<std::uint8_t>& cls = scratch.cls;
  offset.clear();
  cls.clear();
  std::unordered_map<char32_t, std::uint8_t> other;  // classes of non-ASCII characters seen
  offset.reserve(text.size() + 1);
  cls.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    offset.push_back(pos);
    const char32_t cp = unicode::next_code_point(text, pos);
    if (cp < 0x80) {
      cls.push_back(ascii_class(cp));
    } else {
      auto [it, inserted] = other.try_emplace(cp, 0);
      if (inserted) it->second = engine_class(cp);
      cls.push_back(it->second);
    }
  }
  const std::size_t n = cls.size();
  offset.push_back(text.size());
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const auto is = [&](std::size_t i, std::uint8_t c) { return i < n && (cls[i] & c) != 0; };

  // Right to left: where the run of label characters and hyphens from i ends,
  // how many letters follow i, and the end of the best match continuing at i
  // (after at least one "L\." when taken from a start).
  std::vector<std::size_t>& segment_end = scratch.segment_end;
  std::vector<std::size_t>& letters = scratch.letters;
  std::vector<std::size_t>& best = scratch.best;
  std::vector<std::size_t>& next = scratch.next;
  segment_end.assign(n + 1, n);
  letters.assign(n + 1, 0);
  best.assign(n + 1, kNone);
  next.assign(n + 1, kNone);
  for (std::size_t i = n; i-- > 0;) {
    segment_end[i] = is(i, kLabel | kHyphen) ? segment_end[i + 1] : i;
    letters[i] = is(i, kLetter) ? letters[i + 1] + 1 : 0;
  }
  for (std::size_t i = n + 1; i-- > 0;) {
    // One "L\." from i.
    if (is(i, kLabel)) {
      const std::size_t j = segment_end[i];
      if (is(j, kDot) && j - i <= 63 && is(j - 1, kLabel)) next[i] = j + 1;
    }
    if (next[i] != kNone && best[next[i]] != kNone) {
      best[i] = best[next[i]];
    } else {
      const std::size_t r = letters[i];
      if (r >= 2 && r <= 10 && !is(i + r, kWord)) best[i] = i + r;
    }
  }

  std::size_t s = 0;
  while (s < n) {
    const bool boundary = is(s, kWord) != (s > 0 && is(s - 1, kWord));
    if (boundary && next[s] != kNone && best[next[s]] != kNone) {
      const std::size_t end = best[next[s]];
      out.push_back(TextSpan{offset[s], offset[end]});
      s = end;
    } else {
      ++s;
    }
  }
  return out;
}

}  // namespace detail

namespace {

void comment_mentions(MentionList& list, const CommentLine& comment) {
  // Every e-mail address holds "@": a comment without one is kept as it is.
  std::string cleaned;
  std::string_view text = comment.text;
  if (text.find('@') != std::string_view::npos) {
    cleaned = comment_email_regex().replace_all(comment.text, " ");
    text = cleaned;
  }
  for (const Url& url : urls_in_text(text)) {
    if (const auto host = url.host()) list.add(*host, comment.line, "comment", comment.text);
  }
  TextSet taken;  // bare names already taken from this line
  for (const detail::TextSpan& span : detail::domain_names_in_text(text)) {
    std::string name = unicode::to_lower(text.substr(span.start, span.end - span.start));
    const std::size_t dot = name.rfind('.');
    const std::string_view last_label =
        dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
    if (file_extensions().contains(last_label)) continue;
    if (version_prefix_regex().is_match(name)) continue;
    if (!taken.insert(name).second) continue;
    list.add(name, comment.line, "comment", comment.text);
  }
}

// Four non-empty runs of ASCII digits separated by dots (no range test).
bool is_ip_host(std::string_view host) {
  const std::vector<std::string_view> parts = split_dots(host);
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
           return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
         });
}

// The first "."-separated label of `text` that `pattern` matches.
std::optional<std::string> first_matching_label(std::string_view text, const Regex& pattern) {
  for (const std::string_view label : split_dots(text)) {
    if (pattern.is_match(label)) return std::string(label);
  }
  return std::nullopt;
}

// The environment label of a named host: a label of its subdomain part that
// env_labels matches, else any label that the fallback matches.
std::optional<std::string> env_label(std::string_view host, const CompiledHosts& patterns) {
  const std::string normalized = normalize_host(host);
  const std::string registrable = registrable_domain(host);
  if (normalized.size() > registrable.size() + 1) {
    const std::string_view subdomain =
        std::string_view(normalized).substr(0, normalized.size() - registrable.size() - 1);
    if (auto label = first_matching_label(subdomain, patterns.env_labels)) return label;
  }
  return first_matching_label(normalized, patterns.env_label_fallback);
}

HostFinding new_finding(const std::string& host, const std::optional<std::string>& site_registrable,
                        const CompiledHosts& patterns, const Locale& locale) {
  HostFinding finding;
  finding.host = host;
  if (is_ip_host(host)) {
    finding.relation = "ip";
    if (is_private_ipv4(host)) finding.env = translate(locale, "recon.hosts.privateIp");
    return finding;
  }
  finding.relation = site_registrable && registrable_domain(host) == *site_registrable ? "subdomain" : "external";
  finding.env = env_label(host, patterns);
  return finding;
}

// One source per host, line and kind of source: the key of that test.
struct SourceKey {
  std::size_t finding = 0;
  std::uint32_t line = 0;
  std::string_view source;
  bool operator==(const SourceKey&) const = default;
};
struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(k.finding);
    h ^= std::hash<std::uint32_t>{}(k.line) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string_view>{}(k.source) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

std::vector<HostFinding> group_mentions(const MentionList& list, const CompiledHosts& patterns,
                                        const Locale& locale) {
  const std::optional<std::string> site_registrable =
      list.site_host() ? std::optional<std::string>(registrable_domain(*list.site_host())) : std::nullopt;
  std::vector<HostFinding> findings;
  TextMap<std::size_t> index;  // host -> position in findings
  std::unordered_set<SourceKey, SourceKeyHash> sources;
  for (const HostMention& mention : list.mentions()) {
    auto [it, inserted] = index.try_emplace(mention.host, findings.size());
    if (inserted) findings.push_back(new_finding(mention.host, site_registrable, patterns, locale));
    // The key's view of the source label stays valid: labels are literals.
    if (!sources.insert(SourceKey{it->second, mention.line, mention.source}).second) continue;
    findings[it->second].sources.push_back(HostSource{mention.line, std::string(mention.source), mention.text});
  }
  std::stable_sort(findings.begin(), findings.end(), [](const HostFinding& a, const HostFinding& b) {
    if (a.env.has_value() != b.env.has_value()) return a.env.has_value();
    return a.host < b.host;
  });
  return findings;
}

}  // namespace

ReconHosts find_hosts(const ReconInput& input, std::optional<std::string_view> site_url,
                      const CompiledConfig& config, const Locale& locale) {
  const ParsedRobots& document = input.document;
  MentionList list(site_host_of(site_url));
  const std::vector<std::optional<Url>>& sitemap_urls = input.sitemap_urls();
  for (std::size_t i = 0; i < document.sitemaps.size(); ++i) {
    const SitemapRef& sitemap = document.sitemaps[i];
    const std::optional<Url>& url = sitemap_urls[i];
    if (!url || !url->host()) continue;
    list.add(*url->host(), sitemap.line, "Sitemap", sitemap.url);
  }
  if (document.host) {
    const std::string_view host = host_directive_host(document.host->value);
    if (!host.empty()) list.add(host, document.host->line, "Host", document.host->value);
  }
  const std::vector<std::optional<Url>>& rule_urls = input.rule_urls();
  for (std::size_t i = 0; i < input.rules.size(); ++i) {
    const LowercasedRule& rule = input.rules[i];
    const std::optional<Url>& url = rule_urls[i];
    if (!url || !url->host()) continue;
    list.add(*url->host(), rule.rule->line, rule_directive(rule.rule->type),
             rule.rule->path);
  }
  for (const CommentLine& comment : input.comments) comment_mentions(list, comment);

  ReconHosts out;
  out.hosts = group_mentions(list, config.hosts, locale);
  out.paths = find_env_paths(input.rules, config);
  return out;
}

std::vector<EnvPath> find_env_paths(std::span<const LowercasedRule> rules, const CompiledConfig& config) {
  std::vector<EnvPath> out;
  TextSet taken;  // paths as written that already gave an environment path
  std::vector<std::string_view> segments;
  for (const LowercasedRule& rule : rules) {
    const std::string& path = rule.rule->path;
    if (is_http_url(path)) continue;
    if (taken.contains(path)) continue;
    // The segments path_segments() gives, as views of the lowered literal.
    std::string_view literal = rule.literal;
    literal = literal.substr(0, literal.find('?'));
    slash_segments(literal, segments);
    std::optional<std::string_view> hint;
    for (const std::string_view segment : segments) {
      if (config.hosts.env_paths.is_match(segment) || config.hosts.env_path_hint.is_match(segment)) {
        hint = segment;
        break;
      }
    }
    if (!hint && segments.size() == 1 && is_version_segment(segments.front())) hint = segments.front();
    if (!hint) continue;
    taken.insert(path);
    out.push_back(EnvPath{path, rule.rule->line, std::string(*hint)});
  }
  return out;
}

}  // namespace korvex::recon
