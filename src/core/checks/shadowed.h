#pragma once
// Dead rules: a rule that, on every path it matches, loses to another rule of
// the same crawler's rule set or is decided the same way by it. Reported as
// "seo.duplicate" and "seo.redundant" (info) or "seo.overridden" (warning).

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "model/issue.h"
#include "model/robots.h"

namespace korvex {

// Lines already reported by the shadowed-rule check, shared by all its calls
// within one run of the lint checks: a line reported once is never looked at
// again as a subject.
using ReportedLines = std::unordered_set<std::uint32_t>;

// Checks one rule set: `rules` in group order and then line order (empty
// paths allowed; they take no part). `scope` is appended to every message:
// empty for a single group, the merged-scope text for groups merged under one
// token. Issues go to `sink`; the lines of reported rules go to `reported`.
//
// The winner for each rule is found through an index of the set's canonical
// patterns rather than by testing every pair, so a group of tens of thousands
// of rules is checked in time near linear in its size.
void check_shadowed_rules(ReportedLines& reported, std::span<const Rule* const> rules, std::string scope,
                          IssueSink& sink);

}  // namespace korvex
