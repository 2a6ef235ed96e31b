#pragma once
// Cloud storage, CDN, hosting and platform addresses named in a robots.txt,
// recognised by the configured providers, with the bucket or account name
// that each provider's bucket rule takes from the address.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/robots.h"
#include "recon/common.h"
#include "url/url.h"

namespace korvex::recon {

struct CloudFinding {
  std::string provider;               // as configured
  std::string kind;                   // as configured
  std::string host;                   // lower-cased
  std::optional<std::string> bucket;  // absent when the rule is empty or yields nothing
  std::string url;                    // the serialised address
  std::uint32_t line = 0;
  std::string source;  // "sitemap", "host", "rule" or "comment"
  std::string risk;    // translated "recon.cloud.risk.<kind>"

  bool operator==(const CloudFinding&) const = default;
};

struct CloudMatch {
  std::string provider;
  std::string kind;
  std::string host;  // lower-cased
  std::optional<std::string> bucket;

  bool operator==(const CloudMatch&) const = default;
};

// The cloud addresses of sitemaps, the Host directive, absolute rule paths
// and comments, in that order; the first address for a host and bucket wins.
std::vector<CloudFinding> cloud_findings(const ReconInput& input, const CompiledConfig& config,
                                         const Locale& locale);

// The first provider of the configuration whose host pattern finds a match
// in the address's lower-cased host, with the bucket its rule takes; none
// without a host.
std::optional<CloudMatch> match_cloud_provider(const Url& address, const CompiledConfig& config);

// True when the host stays in the caller's host list: "https://{host}/" does
// not parse, or no configured provider recognises it.
bool match_cloud_host(const CompiledConfig& config, std::string_view host);

}  // namespace korvex::recon
