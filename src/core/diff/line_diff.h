#pragma once
// Lines of a robots.txt text as the diff sees them, and the line diff of two
// texts: an edit script of kept, removed and added lines and its text form
// with three lines of context around every change.
//
// The edit script is the one a longest-common-subsequence table walk gives
// (equal lines are taken at once; where removing and adding keep an equally
// long common subsequence, the removal comes first), computed without the
// table: a reverse pass of Myers' algorithm keeps, for every edit distance d,
// how far back from the end each diagonal still lies within d edits, and the
// walk reads every choice off those frontiers. Time is O((n+m)·D) and memory
// O(D²) for two texts of n and m lines that are D edits apart. When D grows so
// large that the frontiers would exceed a fixed memory budget, the diff falls
// back to a plain script (common first and last lines kept, everything
// between removed, then added): still a correct edit script, in linear time,
// though it may pair lines differently.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The lines of a text. A line ends at a line feed, at a carriage return
// followed by a line feed (one line end), or at a lone carriage return. A line
// end at the very end starts no further line: the empty text has no lines,
// "\n" and "\r" each one empty line. Views into `text`.
std::vector<std::string_view> text_lines(std::string_view text);

// The content lines of a text: of each line the part before its first "#",
// trimmed of white space, kept when not empty.
std::vector<std::string> content_lines(std::string_view text);

enum class LineOpKind : std::uint8_t { equal, removed, added };

// One step of the edit script: the old line for `equal` and `removed`, the
// new line for `added`. Views into the lines given to `line_edit_script`.
struct LineOp {
  LineOpKind kind;
  std::string_view line;
};

// The edit script turning the lines `a` into the lines `b`.
std::vector<LineOp> line_edit_script(std::span<const std::string_view> a, std::span<const std::string_view> b);

// The line diff of two texts: every shown step as " ", "-" or "+", the line
// and "\n", where a step is shown when a change lies at most three steps
// away; "...\n" between runs of shown steps that are not adjacent. Empty when
// the texts have the same lines.
std::string unified_line_diff(std::string_view old_text, std::string_view new_text);

namespace detail {

// `content_lines` as views into `text`.
std::vector<std::string_view> content_line_views(std::string_view text);

// Frontier entries the exact script may keep (four bytes each): enough for
// two texts some 5,800 line edits apart.
inline constexpr std::size_t kFrontierBudget = std::size_t{1} << 24;

// `line_edit_script` with the frontier budget given; `exact` (when not null)
// tells whether the script is the table walk's or the fallback's.
std::vector<LineOp> line_edit_script(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                     std::size_t frontier_budget, bool* exact);

}  // namespace detail
}  // namespace korvex
