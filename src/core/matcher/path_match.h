#pragma once
// Path matching for Allow and Disallow rules (RFC 9309): one canonical form for
// paths and patterns, "*" and a closing "$" in patterns, and the longest-match
// decision between rules.
//
// Patterns are matched by a wildcard matcher of our own rather than by
// translating them into regular expressions: it gives the answer of the
// anchored translation (pieces between "*" taken literally, "$" only at the
// end) in time linear in the path and pattern, so no rule, however many "*"
// it holds, can stall a check or turn a Disallow into "no match" through an
// engine limit. Compiling a pattern is one pass over its text, no dearer than
// one match, so there is no pattern cache to keep.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/robots.h"

namespace korvex {

// Canonical form of a path or rule pattern: every character the URL parser
// percent-encodes (outside "!".."~", and "<", ">", "\"", "{", "}", "`", "^";
// after the first "?" also "'") written as percent escapes of its UTF-8
// bytes, escapes of unreserved characters decoded, other escapes kept with
// upper-case hex digits, and a "%" without two hex digits after it left as
// it is. "*", "$", "?", "#" and the other reserved characters stay as
// written. Never fails.
std::string normalise_path(std::string_view text);

// Whether `text` holds a percent escape: "%" followed by two hex digits.
bool has_percent_escape(std::string_view text);

// The canonical form of `text` with every ASCII capital outside its escapes
// made lower case; none when it has no such capital. Canonical forms are
// compared byte for byte, and there the hex digits of an escape carry no
// case (they are written in upper case however the text spells them) while
// an escaped letter is the letter itself ("%41" is "A"). So this is `text`
// in another case as the matcher reads it, and none means the matcher reads
// every casing of `text` alike ("/caf%c3%a9").
std::optional<std::string> canonical_lowered(std::string_view text);

// Whether the rule pattern matches the path, both as written: the pattern
// must match from the start of the canonical path, and to its end when the
// pattern ends with "$".
bool pattern_matches(std::string_view pattern, std::string_view path);

// The outcome of deciding one path against a set of rules.
struct RuleMatch {
  bool allowed = true;
  // The deciding rule, pointing into the caller's rules; nullptr when no rule matched.
  const Rule* rule = nullptr;
};

// Which of two rules that both match a path decides it: the one with the
// longer canonical pattern ("*", a closing "$" and all three characters of
// each kept escape counted), then an Allow over a Disallow, then the one on
// the earlier line. `a_length` and `b_length` are the byte lengths of the
// rules' canonical patterns. A total order, since no two rules share a line;
// the decision of a path and the dead-rule check both rank rules by it.
constexpr bool rule_outranks(const Rule& a, std::size_t a_length, const Rule& b, std::size_t b_length) {
  if (a_length != b_length) return a_length > b_length;
  if (a.type != b.type) return a.type == RuleType::allow;
  return a.line < b.line;
}

// Decides a path against rules given in file order: the first in
// `rule_outranks` order among those that match. No match means allowed. An
// empty pattern matches every path, so callers leave empty rules out.
RuleMatch best_rule(std::span<const Rule* const> rules, std::string_view path);

namespace detail {

// `text` itself when it is already canonical, else its canonical form
// written into `scratch`; saves a copy for the common plain path.
std::string_view canonical_view(std::string_view text, std::string& scratch);

// Whether a canonical pattern (with its "*" and any closing "$") matches a
// canonical path. Linear in the lengths of both.
bool canonical_pattern_matches(std::string_view canonical_pattern, std::string_view canonical_path);

}  // namespace detail
}  // namespace korvex
