#pragma once
// Whole-document checks that run right after parsing: constructs that are
// valid robots.txt but do something their authors rarely expect. Trailing-
// slash traps, rules that block the robots.txt itself, case-sensitive paths,
// blocked query strings, scripts, styles and images, dead (shadowed) rules,
// copied lists of legacy bad bots, sitemap problems and absolute URLs written
// as rules. The [checks] switches of the configuration turn the families on
// and off; silencing and re-levelling by issue id happen later, in the audit.

#include <optional>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/issue.h"
#include "model/robots.h"

namespace korvex {

// The check issues of one document, every message made in `locale`. `site`
// is the address of the audited site when known (it enables the protocol and
// host tests of the sitemaps). Order: the seo-trap issues (trailing slash,
// self-block, case, blocked resources, shadowed rules), then the sitemap
// issues, then absolute URLs as rules, then the legacy-bot note. Never fails;
// keeps no state between calls.
//
// Every family runs in time near linear in the number of rules: comparisons
// between rules go through indexes of their paths, never through all pairs.
std::vector<Issue> run_checks(const ParsedRobots& document, std::optional<std::string_view> site,
                              const CompiledConfig& config, const LocalePtr& locale);

// Moves every issue of `source` onto the end of `target`, in order.
void append_issues(std::vector<Issue>& target, std::vector<Issue>&& source);

}  // namespace korvex
