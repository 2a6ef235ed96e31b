#pragma once
// Hosts other than the site's own that a robots.txt names (sitemaps, the Host
// directive, absolute rule addresses, comments), with their relation to the
// site and an environment label; and rule paths that look like another
// environment or an old or new copy of the site.

#include <cstddef>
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

namespace korvex::recon {

struct HostSource {
  std::uint32_t line = 0;
  std::string source;  // "Sitemap", "Host", "Allow", "Disallow" or "comment"
  std::string text;    // what the source line says

  bool operator==(const HostSource&) const = default;
};

struct HostFinding {
  std::string host;      // lower-cased
  std::string relation;  // "ip", "subdomain" or "external"
  // For an IP address the translated private-range note, when private; for a
  // named host its environment label; absent otherwise.
  std::optional<std::string> env;
  std::vector<HostSource> sources;  // in the order seen; never empty

  bool operator==(const HostFinding&) const = default;
};

struct EnvPath {
  std::string path;  // as written
  std::uint32_t line = 0;
  std::string hint;  // the lower-cased segment that marked it

  bool operator==(const EnvPath&) const = default;
};

struct ReconHosts {
  std::vector<HostFinding> hosts;
  std::vector<EnvPath> paths;

  bool operator==(const ReconHosts&) const = default;
};

// The host findings, sorted (those with an environment first, then by host),
// and the environment paths in file order. Cloud hosts are still in the list;
// the reconnaissance run removes them with match_cloud_host.
ReconHosts find_hosts(const ReconInput& input, std::optional<std::string_view> site_url,
                      const CompiledConfig& config, const Locale& locale);

// Rule paths whose segments name another environment, in file order, one per
// distinct path as written.
std::vector<EnvPath> find_env_paths(std::span<const LowercasedRule> rules, const CompiledConfig& config);

namespace detail {

// One domain name found in a text: byte offsets of the name.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

// The matches of domain_in_text_regex() in `text`, in order, found in time
// linear in the text: the pattern itself backtracks through every label of a
// long dotted run from every word start, which is quadratic.
std::vector<TextSpan> domain_names_in_text(std::string_view text);

}  // namespace detail

}  // namespace korvex::recon
