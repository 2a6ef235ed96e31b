/*
 * Runs the reconnaissance parts over one robots.txt and gathers their results into one Recon
 * record. Each part runs only when its own switch in the configuration's recon checks is on, and a
 * part that is off leaves its field default-constructed. The ParsedRobots overload wraps the
 * document in a ReconInput and passes everything to the second overload, which does the work.
 */
#include "recon/recon.h"

#include <algorithm>

#include "recon/common.h"
#include "url/url_util.h"

namespace korvex::recon {

Recon run_recon(const ParsedRobots& parsed, std::optional<std::string_view> site_url, const CompiledConfig& config,
                const Locale& locale, std::optional<ReportDate> date) {
  return run_recon(ReconInput(parsed), site_url, config, locale, date);
}

Recon run_recon(const ReconInput& input, std::optional<std::string_view> site_url, const CompiledConfig& config,
                const Locale& locale, std::optional<ReportDate> date) {
  const ReconChecks& on = config.config.checks.recon;
  Recon recon;

  if (on.extensions) recon.extensions = find_extensions(input.rules, config, locale);

  if (on.hosts) {
    recon.hosts = find_hosts(input, site_url, config, locale);
    // Cloud storage, hosting and CDN hosts belong to the cloud findings, also
    // when those are switched off.
    std::erase_if(recon.hosts.hosts, [&](const HostFinding& finding) { return !match_cloud_host(config, finding.host); });
  }

  // The comments are lower-cased once and shared by the platform and generator parts. The copy is
  // built only when at least one of those two parts runs.
  std::vector<LowercasedComment> comments;
  if (on.cms || on.generators) comments = lowercased_comments(input.comments);
  if (on.cms) recon.stack = detect_platforms(input.rules, comments, config);
  if (on.generators) recon.generators = detect_generators(comments, config);

  if (on.cloud) recon.cloud = cloud_findings(input, config, locale);
  if (on.api) recon.api = api_findings(input, config);
  if (on.data) recon.data = data_findings(input, config, locale);
  // This field has no switch of its own. It is always derived from the extension findings, which
  // stay empty when the extension part is off.
  recon.tech = tech_list(recon.extensions);
  if (on.comments) recon.comments = comment_findings(input, config, locale, date);
  return recon;
}

}  // namespace korvex::recon
