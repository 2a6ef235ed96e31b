#pragma once
// The two questions asked about an analysed file instead of rendering its
// report: may a crawler fetch a path, and what does a crawler that honours
// Clean-param make of a path with a query. Both read only the parsed document.
// Beside them, the one rule by which the document overrides what its groups
// give: the complete disallow of a server error, which the crawler verdicts
// and the default policy read too.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/access.h"
#include "model/robots.h"

namespace korvex {

struct AccessCheckResult {
  std::optional<std::string> token;  // the token that selected the groups; absent when none applies
  bool specific = false;             // a token of the crawler itself selected them
  std::optional<double> crawl_delay;  // of the first selected group that has one
  bool always = false;               // the path is "/robots.txt", which is always fetchable
  bool allowed = true;
  const Rule* rule = nullptr;        // the deciding rule, borrowed from the document; null when none decides
  std::string path;                  // the tested path, as access_path normalises it
};

// The groups the tokens select, their first crawl delay, and the decision
// for the path as `access_path` normalises it. "/robots.txt" itself is
// always allowed. The result borrows from `document`.
AccessCheckResult check_access(const ParsedRobots& document, std::span<const std::string> tokens,
                               std::string_view path);

// The access summary of a crawler with these tokens (the matcher's), its
// verdict read from the rules that take effect: a rule the dead-rule
// computation finds never deciding a path counts for neither side, whatever
// the configuration shows of that finding. So a Disallow that an equal Allow
// always beats leaves the crawler open, and an Allow that a longer full
// block always beats leaves it blocked, as the access query answers.
AccessSummary access_summary(std::span<const Group> groups, std::span<const std::string> tokens);
AccessSummary access_summary(const GroupIndex& index, std::span<const std::string> tokens);

// What the document leaves of the access its groups give a crawler: a
// robots.txt that answered with a server error is complete disallow for
// every crawler (RFC 9309), blocked with "/" refused whatever the groups say;
// else the groups' summary itself. The crawler verdicts and the default
// policy read this, and `check_access` refuses every path but /robots.txt
// under the same rule.
AccessSummary document_access(const ParsedRobots& document, AccessSummary groups);

struct CleanParamsResult {
  std::string path;                  // the normalised path without the removed query items
  std::vector<std::string> removed;  // the removed items' keys, in query order
};

// The normalised path with the query items removed whose key a valid
// Clean-param directive for that path names.
CleanParamsResult clean_params(const ParsedRobots& document, std::string_view path);

}  // namespace korvex
