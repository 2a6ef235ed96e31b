#pragma once
// Views of a parsed robots.txt, and path helpers, that several reconnaissance
// steps share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/robots.h"
#include "util/text_hash.h"
#include "url/url.h"
#include "url/url_util.h"

namespace korvex::recon {

// The comment of one line: its 1-based number and its comment text.
struct CommentLine {
  std::uint32_t line = 0;
  std::string text;

  bool operator==(const CommentLine&) const = default;
};

// Every line that carries a comment (see comment_text), in file order. The
// reconnaissance reads comments only through this.
std::vector<CommentLine> collect_comments(const ParsedRobots& document);

// The rule pattern with one trailing "$" removed and then every "*" removed.
std::string literal_pattern(std::string_view pattern);

// The non-empty "/"-separated segments of a rule path, lower-cased, with the
// wildcards and end anchor dropped and everything from the first "?" cut off.
std::vector<std::string> path_segments(std::string_view path);

// One Allow or Disallow rule seen through its lower-cased path. The pointers
// borrow from the ParsedRobots, which must outlive the list; never null.
struct LowercasedRule {
  std::string path;
  const Rule* rule = nullptr;
  const Group* group = nullptr;
  std::string literal;  // literal_pattern(path), which several steps read
};

// Every rule with a non-empty path, in file order (groups in order, rules in
// order within a group).
std::vector<LowercasedRule> lowercased_rules(std::span<const Group> groups);
// The same with the document's skipped rules among them, in file order: the
// reconnaissance and the security exposure read the paths the text names,
// also those of lines crawlers skip.
std::vector<LowercasedRule> lowercased_rules(const ParsedRobots& document);

// The non-empty "/"-separated pieces of a path, in order.
std::vector<std::string_view> slash_segments(std::string_view path);
// The same into `out`, which is cleared first: a caller walking many paths
// keeps one list.
void slash_segments(std::string_view path, std::vector<std::string_view>& out);

// A path segment such as "v2": the letter v and one or more ASCII digits.
bool is_version_segment(std::string_view segment);

// What the reconnaissance steps read of one document, gathered once for the
// whole run rather than once per step. Borrows the document, which must
// outlive it.
struct ReconInput {
  explicit ReconInput(const ParsedRobots& parsed)
      : document(parsed), rules(lowercased_rules(parsed)), comments(collect_comments(parsed)) {}

  const ParsedRobots& document;
  std::vector<LowercasedRule> rules;  // lowercased_rules of the document
  std::vector<CommentLine> comments;  // collect_comments of the document

  // Each valid Sitemap address of the document parsed, in the order of its
  // sitemaps: none for an invalid one or one that does not parse. Parsed on
  // first use, once for every step that reads them.
  const std::vector<std::optional<Url>>& sitemap_urls() const;
  // Each rule of `rules` whose path is an http or https address, parsed; none
  // for the others. Parsed on first use, once for every step.
  const std::vector<std::optional<Url>>& rule_urls() const;

 private:
  mutable std::optional<std::vector<std::optional<Url>>> sitemap_urls_;
  mutable std::optional<std::vector<std::optional<Url>>> rule_urls_;
};

}  // namespace korvex::recon
