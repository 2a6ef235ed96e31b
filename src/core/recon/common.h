#pragma once
// Views of a parsed robots.txt, and path helpers, that several reconnaissance
// steps share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/robots.h"
#include "util/text_hash.h"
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
};

// Every rule with a non-empty path, in file order (groups in order, rules in
// order within a group).
std::vector<LowercasedRule> lowercased_rules(std::span<const Group> groups);

// The non-empty "/"-separated pieces of a path, in order.
std::vector<std::string_view> slash_segments(std::string_view path);

// A path segment such as "v2": the letter v and one or more ASCII digits.
bool is_version_segment(std::string_view segment);

// What the reconnaissance steps read of one document, gathered once for the
// whole run rather than once per step. Borrows the document, which must
// outlive it.
struct ReconInput {
  explicit ReconInput(const ParsedRobots& parsed)
      : document(parsed), rules(lowercased_rules(parsed.groups)), comments(collect_comments(parsed)) {}

  const ParsedRobots& document;
  std::vector<LowercasedRule> rules;  // lowercased_rules of the groups
  std::vector<CommentLine> comments;  // collect_comments of the document
};

// What a configured pattern asks of a text before it can match at all: a
// prefix the text must start with (a pattern that begins with "^" and a
// literal), literal pieces it must contain, and sets of pieces of which it
// must contain one (a group of alternatives). Read from the pattern text,
// conservatively: whatever the reader is not sure of (inline options, verbs,
// unusual escapes, odd quantifiers) it leaves out, down to no needs at all.
// Only for patterns compiled case-sensitively, as the configured ones are.
// Checking the needs first skips most interpreted regex calls on the many
// rule paths a pattern cannot match, with the same answers.
struct LiteralNeeds {
  std::string prefix;
  std::vector<std::string> pieces;
  std::vector<std::vector<std::string>> any_of;

  static LiteralNeeds of(std::string_view pattern);

  // False only when the pattern cannot match `text`.
  bool may_match(std::string_view text) const {
    if (!text.starts_with(prefix)) return false;
    for (const std::string& piece : pieces) {
      if (text.find(piece) == std::string_view::npos) return false;
    }
    for (const std::vector<std::string>& choice : any_of) {
      bool found = false;
      for (const std::string& piece : choice) {
        if (text.find(piece) != std::string_view::npos) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  bool operator==(const LiteralNeeds&) const = default;
};

// The needs of a pattern text, remembered per thread (the configuration is
// compiled anew for every analysis, its pattern texts mostly the same).
LiteralNeeds literal_needs(const std::string& pattern);

}  // namespace korvex::recon
