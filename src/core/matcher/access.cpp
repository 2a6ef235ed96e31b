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

GroupIndex::GroupIndex(std::span<const Group> groups) {
  for (const Group& group : groups) {
    for (const UserAgent& ua : group.user_agents) {
      // A group naming one token twice is listed once; its entries are
      // adjacent because the groups are visited in order.
      std::vector<const Group*>& named = by_token_[ua.token];
      if (named.empty() || named.back() != &group) named.push_back(&group);
    }
  }
}

std::span<const Group* const> GroupIndex::groups_naming(std::string_view token) const {
  const auto found = by_token_.find(token);
  if (found == by_token_.end()) return {};
  return found->second;
}

GroupSelection select_groups(const GroupIndex& index, std::span<const std::string> tokens) {
  for (const std::string& token : tokens) {
    // Compared whole, not cut to a product token: a catalogue token with a
    // "." can never equal one and falls through to the next.
    std::string lowered = unicode::to_lower(token);
    const std::span<const Group* const> found = index.groups_naming(lowered);
    if (!found.empty()) {
      return GroupSelection{std::vector<const Group*>(found.begin(), found.end()), std::move(lowered), true};
    }
  }
  const std::span<const Group* const> star = index.groups_naming("*");
  if (!star.empty()) return GroupSelection{std::vector<const Group*>(star.begin(), star.end()), std::string("*"), false};
  return GroupSelection{};
}

GroupSelection select_groups(std::span<const Group> groups, std::span<const std::string> tokens) {
  // Without tokens only the "*" groups can apply: one scan, no index.
  if (tokens.empty()) {
    std::vector<const Group*> star = groups_naming_token(groups, "*");
    if (!star.empty()) return GroupSelection{std::move(star), std::string("*"), false};
    return GroupSelection{};
  }
  return select_groups(GroupIndex(groups), tokens);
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

AccessSummary access_summary(GroupSelection selection, std::span<const Rule* const> rules,
                             std::span<const Rule* const> in_effect) {
  AccessSummary summary;
  summary.root_allowed = best_rule(rules, "/").allowed;
  for (const Rule* rule : rules) {
    if (rule->type == RuleType::allow) {
      ++summary.allow_rules;
    } else {
      ++summary.disallow_rules;
    }
  }
  // The verdict reads the rules that can match some path and take effect:
  // a full block stays whole unless some Allow wins somewhere.
  bool full_block = false;
  bool allows = false;
  bool disallows = false;
  for (const Rule* rule : in_effect) {
    if (matches_no_path(rule->path)) continue;
    if (rule->type == RuleType::allow) {
      allows = true;
    } else {
      disallows = true;
      if (blocks_everything(rule->path)) full_block = true;
    }
  }
  if (full_block && !allows) {
    summary.verdict = Verdict::blocked;
  } else if (disallows) {
    summary.verdict = Verdict::partial;
  } else {
    summary.verdict = Verdict::open;
  }
  summary.crawl_delay = selected_crawl_delay(selection);
  summary.token = std::move(selection.token);
  summary.specific = selection.specific;
  return summary;
}

bool verdict_needs_dead_rules(std::span<const Rule* const> rules) {
  bool allows = false;
  bool disallows = false;
  for (const Rule* rule : rules) {
    if (matches_no_path(rule->path)) continue;
    (rule->type == RuleType::allow ? allows : disallows) = true;
    if (allows && disallows) return true;
  }
  return false;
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
  bool parsed = false;
  if (sep != std::string_view::npos && is_scheme(t.substr(0, sep))) {
    if (Result<Url> url = Url::parse(t)) {
      path = url_path_and_query(*url);
      parsed = true;
    }
  }
  // A fragment is never part of a request: a path drops it as a URL does,
  // so how the address is written does not change the answer.
  if (!parsed) path.erase(std::min(path.find('#'), path.size()));
  // A path to test against rules always starts at the root: an empty text,
  // a path typed without its "/", and an address whose scheme leaves the
  // path empty ("foo://host") alike.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

bool keep_query_item(const CleanParamNames& names, std::vector<std::string>& removed, std::string_view item) {
  const std::string_view key = item.substr(0, item.find('='));
  if (!names.contains(key)) return true;
  removed.emplace_back(key);
  return false;
}

}  // namespace korvex
