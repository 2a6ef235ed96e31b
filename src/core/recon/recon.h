#pragma once
// The reconnaissance of one parsed robots.txt: what the file gives away about
// the site beyond its crawling rules. Each part can be switched off in
// [checks.recon]; a switched-off part leaves its value empty.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/report_context.h"
#include "model/robots.h"
#include "recon/api.h"
#include "recon/cloud.h"
#include "recon/comments.h"
#include "recon/data.h"
#include "recon/extensions.h"
#include "recon/hosts.h"
#include "recon/platform.h"

namespace korvex::recon {

// Field order is the key order of the report's "recon" object.
struct Recon {
  PlatformStack stack;
  std::vector<GeneratorFinding> generators;
  std::vector<std::string> tech;
  std::vector<CloudFinding> cloud;
  ReconHosts hosts;
  std::vector<ApiFinding> api;
  ReconData data;
  std::vector<ExtensionFinding> extensions;
  std::vector<CommentFinding> comments;

  bool operator==(const Recon&) const = default;
};

// Runs every switched-on part over the document. `site_url` is the site's
// address as the audit decided it (read by the host part only); `date` is
// the report's date, from which dates found in comments get their age.
// Pure, never fails.
Recon run_recon(const ParsedRobots& parsed, std::optional<std::string_view> site_url,
                const CompiledConfig& config, const Locale& locale, std::optional<ReportDate> date);

struct ReconInput;

// The same over what was gathered of the document already, for a caller that
// reads the lower-cased rules itself as well.
Recon run_recon(const ReconInput& input, std::optional<std::string_view> site_url, const CompiledConfig& config,
                const Locale& locale, std::optional<ReportDate> date);

}  // namespace korvex::recon

namespace korvex {
// The report holds the record and calls the run from the engine's own namespace.
using recon::Recon;
using recon::run_recon;
}  // namespace korvex
