#pragma once
// Security exposure of Disallow paths: a Disallow line tells every reader
// where the site would rather nobody looked. This names the paths that point
// at sensitive places, each with the category, severity and reason of the
// configured signature that recognises it.

#include <optional>
#include <span>
#include <vector>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "config/config.h"
#include "i18n/locale.h"
#include "model/robots.h"
#include "model/severity.h"
#include "recon/common.h"
#include "recon/platform.h"

namespace korvex {

// Most severe first, then by line; equal findings keep their order.
void sort_security_findings(std::vector<SecurityFinding>& findings);

// The sensitive Disallow paths of the document, sorted. A path that the
// primary platform publishes by default (when its confidence is not "low")
// is still reported, with severity "info". Empty when checks.security is off.
std::vector<SecurityFinding> security_findings(const ParsedRobots& document, const CompiledConfig& config,
                                               const std::optional<recon::PrimaryPlatform>& primary,
                                               const Locale& locale);
// The same over the document's rules as the reconnaissance lower-cased them,
// so that no rule is lower-cased twice.
std::vector<SecurityFinding> security_findings(std::span<const recon::LowercasedRule> rules,
                                               const CompiledConfig& config,
                                               const std::optional<recon::PrimaryPlatform>& primary,
                                               const Locale& locale);

// The configured categories that at least one finding uses, once each, in
// configuration order, with their label and advice translated.
std::vector<SecurityCategory> security_categories(std::span<const SecurityCategory> categories,
                                                  std::span<const SecurityFinding> findings,
                                                  const Locale& locale);

}  // namespace korvex
