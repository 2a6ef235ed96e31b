/*
 * Collects the addresses a robots.txt names and reports those that a configured cloud provider
 * recognises. `candidates_of` gathers sitemap URLs, the Host value, absolute rule paths and
 * comment URLs, in that order. `match_cloud_provider` narrows the providers with the literal
 * prefilter `cloud_hosts`, then runs each remaining host pattern. `bucket_of` reads a bucket name
 * from host groups, path segments or a path pattern. `cloud_findings` keeps one finding per host
 * and bucket, and `match_cloud_host` reuses the matcher for a bare host.
 */
#include "recon/cloud.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "recon/comments.h"
#include "recon/common.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex::recon {

namespace {

struct CloudCandidate {
  Url address;
  std::uint32_t line = 0;
  // Always one of four string literals, so the view never dangles.
  std::string_view source;
};

// The n-th non-empty "/"-separated piece of the path, counting from 1.
std::optional<std::string_view> path_segment(std::string_view path, std::uint64_t n) {
  const std::vector<std::string_view> segments = slash_segments(path);
  // n counts from 1, so 0 has no segment. For "/logs/2024", n = 1 gives "logs" and n = 3 gives
  // none.
  if (n == 0 || n > segments.size()) return std::nullopt;
  return segments[n - 1];
}

// The value of one bucket part, or none.
std::optional<std::string_view> part_value(const BucketPart& part, const RegexMatch& host_match,
                                           std::string_view host, const Url& address) {
  return std::visit(
      [&](const auto& p) -> std::optional<std::string_view> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, BucketHost>) {
          // A group index past the host match's groups yields none instead of reading out of
          // range.
          if (p.n >= host_match.groups.size()) return std::nullopt;
          return host_match.group(host, static_cast<std::size_t>(p.n));
        } else if constexpr (std::is_same_v<P, BucketSegment>) {
          return path_segment(address.path(), p.n);
        } else {
          // Any other part is a path pattern, and its first capture group is the value.
          const std::string_view path = address.path();
          const auto m = p.pattern.find(path);
          if (!m) return std::nullopt;
          return m->group(path, 1);
        }
      },
      part);
}

// The bucket name of the first alternative that gives any value, its values
// joined with " / ".
std::optional<std::string> bucket_of(const BucketRule& rule, const RegexMatch& host_match, std::string_view host,
                                     const Url& address) {
  for (const std::vector<BucketPart>& alternative : rule) {
    std::string joined;
    bool any = false;
    for (const BucketPart& part : alternative) {
      const auto value = part_value(part, host_match, host, address);
      // Empty values are skipped, so separators fall only between real values: "acct", "" and "c"
      // join to "acct / c".
      if (!value || value->empty()) continue;
      if (any) joined += " / ";
      joined += *value;
      any = true;
    }
    // An alternative whose parts all come up empty falls through to the next alternative.
    if (any) return joined;
  }
  return std::nullopt;
}

std::vector<CloudCandidate> candidates_of(const ReconInput& input) {
  const ParsedRobots& document = input.document;
  std::vector<CloudCandidate> out;
  const std::vector<std::optional<Url>>& sitemap_urls = input.sitemap_urls();
  for (std::size_t i = 0; i < document.sitemaps.size(); ++i) {
    // `sitemap_urls` runs parallel to `document.sitemaps`, with an empty slot where a value did
    // not parse.
    if (sitemap_urls[i]) out.push_back({*sitemap_urls[i], document.sitemaps[i].line, "sitemap"});
  }
  if (document.host) {
    // A Host value is usually a bare host name: read it as an https address.
    const std::string& value = document.host->value;
    const std::string text = is_http_url(value) ? value : "https://" + value;
    if (Result<Url> url = Url::parse(text); url && url->host()) {
      out.push_back({std::move(*url), document.host->line, "host"});
    }
  }
  const std::vector<std::optional<Url>>& rule_urls = input.rule_urls();
  for (std::size_t i = 0; i < input.rules.size(); ++i) {
    // `rule_urls` runs parallel to `input.rules` by index.
    if (rule_urls[i]) out.push_back({*rule_urls[i], input.rules[i].rule->line, "rule"});
  }
  for (const CommentLine& comment : input.comments) {
    for (Url& url : urls_in_text(comment.text)) out.push_back({std::move(url), comment.line, "comment"});
  }
  return out;
}

}  // namespace

std::optional<CloudMatch> match_cloud_provider(const Url& address, const CompiledConfig& config) {
  const auto host_text = address.host();
  if (!host_text) return std::nullopt;
  // The host is lower-cased once, so the prefilter, the pattern and the reported host all see the
  // same text.
  const std::string host = unicode::to_lower(*host_text);
  // Only the providers whose host pattern's literal needs the host meets.
  std::vector<std::uint32_t> candidates;
  config.cloud_hosts.candidates(host, candidates);
  // Candidates come in configuration order, so the first provider whose full pattern matches wins.
  for (const std::uint32_t i : candidates) {
    const CompiledCloudProvider& provider = config.cloud_providers[config.cloud_hosts.owner[i]];
    const auto m = provider.host.find(host);
    if (!m) continue;
    return CloudMatch{provider.provider, provider.kind, host, bucket_of(provider.bucket, *m, host, address)};
  }
  return std::nullopt;
}

bool match_cloud_host(const CompiledConfig& config, std::string_view host) {
  std::string text = "https://";
  text += host;
  text += '/';
  const Result<Url> url = Url::parse(text);
  // A host that cannot form an address is kept by the caller.
  if (!url) return true;
  return !match_cloud_provider(*url, config);
}

std::vector<CloudFinding> cloud_findings(const ReconInput& input, const CompiledConfig& config,
                                         const Locale& locale) {
  std::vector<CloudFinding> findings;
  // Host and bucket of every finding so far: the first address for a pair wins.
  TextSet taken;
  for (const CloudCandidate& candidate : candidates_of(input)) {
    std::optional<CloudMatch> match = match_cloud_provider(candidate.address, config);
    if (!match) continue;
    // The key is the host, a NUL, then "1" and the bucket when there is one. This keeps "h" with
    // no bucket distinct from "h" with a bucket, and the NUL stops host and bucket text from
    // running together.
    std::string key = match->host;
    key += '\0';
    if (match->bucket) {
      key += '1';
      key += *match->bucket;
    }
    if (!taken.insert(std::move(key)).second) continue;
    std::string risk = translate(locale, "recon.cloud.risk." + match->kind);
    findings.push_back(CloudFinding{std::move(match->provider), std::move(match->kind), std::move(match->host),
                                    std::move(match->bucket), candidate.address.href(), candidate.line,
                                    std::string(candidate.source), std::move(risk)});
  }
  return findings;
}

}  // namespace korvex::recon
