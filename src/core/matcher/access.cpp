#include "matcher/access.h"

#include <algorithm>

#include "matcher/path_match.h"
#include "url/url.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A scheme: an ASCII letter followed by letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::vector<const Group*> groups_naming_token(std::span<const Group> groups, std::string_view token) {
  std::vector<const Group*> out;
  for (const Group& group : groups) {
    const bool names = std::any_of(group.user_agents.begin(), group.user_agents.end(),
                                   [&](const UserAgent& ua) { return ua.token == token; });
    if (names) out.push_back(&group);
  }
  return out;
}

GroupSelection select_groups(std::span<const Group> groups, std::span<const std::string> tokens) {
  for (const std::string& token : tokens) {
    // Compared whole, not cut to a product token: a catalogue token with a
    // "." can never equal one and falls through to the next.
    std::string lowered = unicode::to_lower(token);
    std::vector<const Group*> found = groups_naming_token(groups, lowered);
    if (!found.empty()) return GroupSelection{std::move(found), std::move(lowered), true};
  }
  std::vector<const Group*> star = groups_naming_token(groups, "*");
  if (!star.empty()) return GroupSelection{std::move(star), std::string("*"), false};
  return GroupSelection{};
}

std::vector<const Rule*> collect_rules(const GroupSelection& selection) {
  std::vector<const Rule*> out;
  for (const Group* group : selection.groups) {
    for (const Rule& rule : group->rules) {
      if (!rule.path.empty()) out.push_back(&rule);
    }
  }
  return out;
}

AccessSummary access_summary(std::span<const Group> groups, std::span<const std::string> tokens) {
  GroupSelection selection = select_groups(groups, tokens);
  const std::vector<const Rule*> rules = collect_rules(selection);

  AccessSummary summary;
  summary.root_allowed = best_rule(rules, "/").allowed;
  bool full_block = false;
  for (const Rule* rule : rules) {
    if (rule->type == RuleType::allow) {
      ++summary.allow_rules;
    } else {
      ++summary.disallow_rules;
      if (blocks_everything(rule->path)) full_block = true;
    }
  }
  // Any Allow at all turns a full block into a partial one, whatever the
  // rules decide for "/".
  if (full_block && summary.allow_rules == 0) {
    summary.verdict = Verdict::blocked;
  } else if (summary.disallow_rules > 0) {
    summary.verdict = Verdict::partial;
  } else {
    summary.verdict = Verdict::open;
  }
  summary.crawl_delay = selected_crawl_delay(selection);
  summary.token = std::move(selection.token);
  summary.specific = selection.specific;
  return summary;
}

std::optional<double> selected_crawl_delay(const GroupSelection& selection) {
  for (const Group* group : selection.groups) {
    if (group->crawl_delay) return group->crawl_delay;
  }
  return std::nullopt;
}

std::string access_path(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  std::string path(t);
  const std::size_t sep = t.find("://");
  if (sep != std::string_view::npos && is_scheme(t.substr(0, sep))) {
    if (Result<Url> url = Url::parse(t)) path = url_path_and_query(*url);
  }
  // A path to test against rules always starts at the root: an empty text,
  // a path typed without its "/", and an address whose scheme leaves the
  // path empty ("foo://host") alike.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

bool keep_query_item(std::span<const std::string> names, std::vector<std::string>& removed,
                     std::string_view item) {
  const std::string_view key = item.substr(0, item.find('='));
  if (std::find(names.begin(), names.end(), key) == names.end()) return true;
  removed.emplace_back(key);
  return false;
}

}  // namespace korvex
