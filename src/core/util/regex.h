#pragma once
// Regular expressions on PCRE2 (UTF + UCP). A compiled Regex is immutable and
// can be shared between threads; match data is per thread. "$" (outside
// multi-line mode) matches only at the very end of the subject. Matching runs
// under match, depth and heap limits, and any error at match time counts as
// no match, so a hostile pattern can never hang or crash a caller.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvex {

struct RegexOptions {
  bool caseless = false;
  bool anchored = false;   // match only at the start of the subject
  bool jit = false;        // compile with the JIT where it pays (fixed patterns)
};

// One capture group of a match: absent when the group did not take part.
struct RegexGroup {
  std::size_t start = 0;
  std::size_t end = 0;
};

struct RegexMatch {
  // Index 0 is the whole match.
  std::vector<std::optional<RegexGroup>> groups;
  std::size_t start() const { return groups[0]->start; }
  std::size_t end() const { return groups[0]->end; }
  // Text of group `i`, or nullopt when it did not take part.
  std::optional<std::string_view> group(std::string_view subject, std::size_t i) const;
};

class Regex {
 public:
  // A Regex that matches nothing, until one compiled is assigned to it.
  Regex() = default;

  // Compiles `pattern`; the error message is the engine's description of
  // what is wrong with it, with the offset.
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});
  // For fixed patterns of our own: a broken one is a programming error.
  static Regex must(std::string_view pattern, RegexOptions options = {});

  const std::string& pattern() const;

  bool is_match(std::string_view subject) const;
  // The first match at or after byte `start`, which must be at a character
  // boundary (otherwise: no match). Each call checks the subject's UTF-8 from
  // `start` on; to walk every match of a long text use find_all.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match, left to right (an empty match advances one character).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match by `tmpl`, where $1..$99 and ${name} insert groups
  // ("" when they did not take part) and $$ is a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view tmpl) const;

  // Writes `tmpl` for one match to `out`, with the same template rules as
  // replace_all: "$name" takes the longest run of letters, digits and "_"
  // after the "$" (a number is a group index, anything else a group name),
  // "${...}" delimits the name, a group that does not exist inserts nothing.
  void expand(const RegexMatch& match, std::string_view subject, std::string_view tmpl, std::string& out) const;

  // Number of capture groups, not counting the whole match.
  std::size_t group_count() const;
  // Index of the named group, if the pattern has one by that name.
  std::optional<std::size_t> group_index(std::string_view name) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// `text` with every regex metacharacter escaped, so it matches literally.
std::string regex_escape(std::string_view text);

}  // namespace korvex
