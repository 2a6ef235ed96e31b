#pragma once
// Small text tools shared by the Markdown renderings of a report (the
// Markdown report and the recommended actions): inline code, bullet lists and
// pipe tables. Pure functions; none of them fails.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A backtick, the text with every backtick turned into an apostrophe, a
// backtick: a backtick in a path can never end the code span early.
std::string inline_code(std::string_view text);

// "- " before every non-empty item, one item per line; empty items are
// skipped, so a list of empty items gives "".
std::string bullet_list(std::span<const std::string> items);

// A table cell: "|" written "\|", CR LF and then every remaining LF turned
// into one space, so the cell stays on its row. A lone CR stays.
std::string markdown_cell(std::string_view text);

// A pipe table: header line, "---" separator line, one line per row, joined
// by "\n" without a final line feed. No rows gives "" (no header either).
// Every row has as many cells as there are headers.
std::string markdown_table(std::span<const std::string> headers,
                           std::span<const std::vector<std::string>> rows);

// The items joined with `separator` between them.
std::string join_texts(std::span<const std::string> items, std::string_view separator);
std::string join_texts(std::span<const std::string_view> items, std::string_view separator);

}  // namespace korvex
