#pragma once
// Which User-agent groups apply to a crawler, the rules they contribute, and
// the crawler's access verdict; plus the path and query helpers of the
// access and Clean-param queries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/robots.h"
#include "model/verdict.h"

namespace korvex {

// The groups that apply to one crawler. Pointers borrow from the document.
struct GroupSelection {
  std::vector<const Group*> groups;  // file order
  // The lower-cased crawler token that found the groups, "*" for the
  // fallback; absent when no group applies.
  std::optional<std::string> token;
  bool specific = false;  // a token of the crawler itself selected the groups
};

struct AccessSummary {
  std::optional<double> crawl_delay;  // of the first selected group that has one
  std::optional<std::string> token;
  std::uint64_t allow_rules = 0;
  std::uint64_t disallow_rules = 0;
  bool specific = false;
  bool root_allowed = true;  // "/" may be fetched under the collected rules
  Verdict verdict = Verdict::open;
};

// The groups, in file order, with a user agent whose product token equals
// `token` byte for byte.
std::vector<const Group*> groups_naming_token(std::span<const Group> groups, std::string_view token);

// The groups of a document by the product tokens their user agents name,
// built in one pass. A caller of the access query brings as many tokens as it
// likes, so selection looks each one up here rather than scanning the whole
// file once per token. Borrows from the groups, which must outlive it.
class GroupIndex {
 public:
  explicit GroupIndex(std::span<const Group> groups);

  // What groups_naming_token answers: the groups, in file order, naming
  // `token` byte for byte; empty when none does.
  std::span<const Group* const> groups_naming(std::string_view token) const;

 private:
  std::unordered_map<std::string_view, std::vector<const Group*>> by_token_;
};

// Tries the crawler's tokens in order of preference (each lower-cased, whole)
// and selects every group naming the first one that any group names; failing
// that, the "*" groups; failing that, nothing.
GroupSelection select_groups(std::span<const Group> groups, std::span<const std::string> tokens);
GroupSelection select_groups(const GroupIndex& index, std::span<const std::string> tokens);

// The selected groups' rules in file order, without empty paths (an empty
// Allow or Disallow has no effect).
std::vector<const Rule*> collect_rules(const GroupSelection& selection);

// The Crawl-delay of the first selected group that has one.
std::optional<double> selected_crawl_delay(const GroupSelection& selection);

// What the selected groups give a crawler. `rules` are `collect_rules` of
// the selection; `in_effect` are those of them that take effect, each
// deciding some path (the rest never win, or decide only paths that another
// rule decides the same way). The counts and the decision for "/" read every
// rule as written; the verdict reads only the rules in effect, so deleting a
// rule that never takes effect never changes it.
AccessSummary access_summary(GroupSelection selection, std::span<const Rule* const> rules,
                             std::span<const Rule* const> in_effect);

// Whether the verdict of these rules could hang on which of them take
// effect: only where an Allow and a Disallow that can match a path meet can
// one rule keep another from ever deciding the other way. Elsewhere every
// rule may be taken as in effect.
bool verdict_needs_dead_rules(std::span<const Rule* const> rules);

// The path to test for a path or address typed by a user: trimmed, "/" when
// empty, the path and query of an address with a scheme, otherwise the text
// up to any "#" (a fragment is never requested) with "/" put before it
// when it lacks one.
std::string access_path(std::string_view text);

// The Clean-param names gathered for one path, each once. A set, because
// one directive may name tens of thousands of parameters and every query
// item is looked up among them.
using CleanParamNames = std::unordered_set<std::string_view>;

// Whether a key=value query item stays under the Clean-param names; a
// removed item's key is appended to `removed`.
bool keep_query_item(const CleanParamNames& names, std::vector<std::string>& removed, std::string_view item);

}  // namespace korvex
