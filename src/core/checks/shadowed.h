#pragma once
// Dead rules: a rule that, on every path it matches, loses to another rule of
// the same crawler's rule set or is decided the same way by it. Reported as
// "seo.duplicate" and "seo.redundant" (info) or "seo.overridden" (warning).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/issue.h"
#include "model/robots.h"

namespace korvex {

// Lines already reported by the shadowed-rule check, shared by all its calls
// within one run of the lint checks: a line reported once is never looked at
// again as a subject.
using ReportedLines = std::unordered_set<std::uint32_t>;

// A rule that never takes effect in one rule set: the rule that decides its
// paths instead, or decides them the same way, and the finding to raise.
struct DeadRule {
  const Rule* winner = nullptr;
  std::string_view id;  // "seo.duplicate", "seo.redundant" or "seo.overridden"
  Level level = Level::info;
};

// The dead rules of one rule set (`rules` in group order and then line
// order, empty paths allowed), by position in `rules`. A rule that matches
// no path (`matches_no_path`) is never dead and never covers another.
// Removing all of them at once changes no answer of the set: of equivalent
// rules (same type, same canonical pattern) the earliest stays, and a rule
// is dead only when what covers it decides every one of its paths once it
// is gone.
std::vector<std::optional<DeadRule>> find_dead_rules(std::span<const Rule* const> rules);

// The dead rules of a whole file, reported into `sink`: each group on its
// own (no scope), then the merged groups of every token that several groups
// share (`merged_scope` of the token gives the scope text). A rule is
// reported only when it is dead for every token its group names, and never
// when it is the last rule left in its group, so that removing exactly the
// reported lines changes no crawler's access and leaves no group empty.
void check_dead_rules(std::span<const Group> groups, const std::function<std::string(std::string_view)>& merged_scope,
                      IssueSink& sink);

// Checks one rule set: `rules` in group order and then line order (empty
// paths and other rules that match no path allowed; they take no part).
// `scope` is appended to every message: empty for a single group, the
// merged-scope text for groups merged under one token. Issues go to `sink`;
// the lines of reported rules go to `reported`.
//
// The winner for each rule is found through an index of the set's canonical
// patterns rather than by testing every pair, so a group of tens of thousands
// of rules is checked in time near linear in its size.
void check_shadowed_rules(ReportedLines& reported, std::span<const Rule* const> rules, std::string scope,
                          IssueSink& sink);

namespace detail {

// Whether a canonical pattern (its "*" and closing "$" included) matches some
// path that begins with the canonical `prefix`.
bool pattern_matches_below(std::string_view canonical_pattern, std::string_view prefix);

}  // namespace detail

}  // namespace korvex
