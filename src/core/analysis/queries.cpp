/*
 * Answers access and Clean-param questions about a parsed robots.txt, and applies the server-error
 * complete disallow to access summaries. Both access_summary overloads select groups, then go
 * through summary_in_effect, which drops dead rules from the verdict only when the verdict depends
 * on them. check_access instead decides one normalised path by its best matching rule.
 * clean_params normalises the path and gathers parameter names from the valid directives whose
 * pattern matches the part before '?'. It then rebuilds the query without the items those names
 * remove.
 */
#include "analysis/queries.h"

#include "checks/shadowed.h"
#include "matcher/access.h"
#include "matcher/path_match.h"

namespace korvex {
namespace {

// The file itself is always fetchable, whatever its rules say.
constexpr std::string_view kRobotsPath = "/robots.txt";

// Crawlers must assume complete disallow, decided by no rule.
bool complete_disallow(const ParsedRobots& document) { return document.server_error; }

AccessSummary summary_in_effect(GroupSelection selection) {
  const std::vector<const Rule*> rules = collect_rules(selection);
  // When no dead rule can change the verdict, the full list also serves as the rules in effect,
  // and find_dead_rules is not run.
  if (!verdict_needs_dead_rules(rules)) return access_summary(std::move(selection), rules, rules);
  // dead runs parallel to rules, entry for entry.
  const std::vector<std::optional<DeadRule>> dead = find_dead_rules(rules);
  std::vector<const Rule*> in_effect;
  in_effect.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!dead[i]) in_effect.push_back(rules[i]);
  }
  return access_summary(std::move(selection), rules, in_effect);
}

}  // namespace

AccessSummary access_summary(std::span<const Group> groups, std::span<const std::string> tokens) {
  return summary_in_effect(select_groups(groups, tokens));
}

AccessSummary access_summary(const GroupIndex& index, std::span<const std::string> tokens) {
  return summary_in_effect(select_groups(index, tokens));
}

AccessSummary document_access(const ParsedRobots& document, AccessSummary groups) {
  // Only the verdict and root_allowed are overwritten; the rule counts and the other fields of the
  // groups' summary are kept.
  if (complete_disallow(document)) {
    groups.verdict = Verdict::blocked;
    groups.root_allowed = false;
  }
  return groups;
}

AccessCheckResult check_access(const ParsedRobots& document, std::span<const std::string> tokens,
                               std::string_view path) {
  GroupSelection selection = select_groups(document.groups, tokens);
  AccessCheckResult result;
  result.path = access_path(path);
  result.crawl_delay = selected_crawl_delay(selection);
  // The comparison is made after normalisation, so "/robots.txt" stays allowed even under a server
  // error.
  result.always = result.path == kRobotsPath;
  // Under complete disallow no rule decides, so result.rule stays null.
  if (!result.always && complete_disallow(document)) {
    result.allowed = false;
  } else if (!result.always) {
    const std::vector<const Rule*> rules = collect_rules(selection);
    const RuleMatch decision = best_rule(rules, result.path);
    result.allowed = decision.allowed;
    result.rule = decision.rule;
  }
  // The token is moved out only after every other use of the selection.
  result.token = std::move(selection.token);
  result.specific = selection.specific;
  return result;
}

CleanParamsResult clean_params(const ParsedRobots& document, std::string_view path) {
  CleanParamsResult out;
  out.path = access_path(path);

  const std::size_t mark = out.path.find('?');
  // Without a query or without any directive, the path comes back normalised but otherwise
  // unchanged, and removed stays empty.
  if (mark == std::string::npos || document.clean_params.empty()) return out;
  const std::string_view prefix = std::string_view(out.path).substr(0, mark);
  const std::string_view query = std::string_view(out.path).substr(mark + 1);

  CleanParamNames names;
  for (const CleanParam& directive : document.clean_params) {
    // Only the part before '?' is matched against a directive's path pattern.
    if (!directive.valid || !pattern_matches(directive.path, prefix)) continue;
    names.insert(directive.params.begin(), directive.params.end());
  }
  if (names.empty()) return out;

  // Empty items (from "&&" or a trailing "&") are kept as they are.
  std::string kept;
  // This puts '&' only between kept items. For example, "a=1&b=2&c=3" with b named keeps
  // "a=1&c=3".
  bool any_kept = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('&', start);
    const std::string_view item =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // keep_query_item records the key of each item it removes in out.removed.
    if (keep_query_item(names, out.removed, item)) {
      if (any_kept) kept.push_back('&');
      kept.append(item);
      any_kept = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string cleaned(prefix);
  // When every item is removed, the '?' goes too: "/p?utm=1" with utm named becomes "/p".
  if (any_kept) {
    cleaned.push_back('?');
    cleaned.append(kept);
  }
  out.path = std::move(cleaned);
  return out;
}

}  // namespace korvex
