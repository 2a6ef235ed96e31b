// The Markdown text tools: inline code, bullet lists, table cells and tables.

#include "export/markdown_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

// inline_code wraps the text in one pair of backticks and swaps each inner backtick for an
// apostrophe, so the empty text gives just the two backticks and "a`b``c" gives "`a'b''c`".
TEST(MarkdownText, InlineCodeTurnsBackticksIntoApostrophes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"/admin/", "`/admin/`"},
      {"", "``"},
      {"a`b``c", "`a'b''c`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(inline_code(c.text), c.expected);
  }
}

// Empty items are dropped before the join, each kept item gets "- " in front, and lines are joined
// with line feeds and no final one; a list of only empty items gives "", the same as an empty
// list.
TEST(MarkdownText, BulletListSkipsEmptyItems) {
  const struct {
    std::vector<std::string> items;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a", "", "b", ""}, "- a\n- b"},
      {{"", "only"}, "- only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bullet_list(c.items), c.expected);
  }
}

// A pipe gets a backslash in front, and each CR LF pair or lone LF becomes one space. A lone CR is
// kept, so in "a\r\r\nb" the first CR stays and only the following pair turns into a space.
TEST(MarkdownText, CellKeepsToOneRow) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a|b", "a\\|b"},
      {"a\r\nb", "a b"},
      {"a\nb\n", "a b "},
      {"a\rb", "a\rb"},          // a lone CR stays
      {"a\r\r\nb", "a\r b"},     // only the pair is one space
      {"|\r\n|", "\\| \\|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markdown_cell(c.text), c.expected);
  }
}

// With no rows the result is "" even though headers are given. Otherwise there is a header line,
// then one "---" per header, then each row, and cells pass through the same escaping as
// markdown_cell, so "x\ny" becomes "x y".
TEST(MarkdownText, TableHasHeaderSeparatorAndRowsWithoutFinalLineFeed) {
  const std::vector<std::string> headers = {"Where", "Issue"};
  EXPECT_EQ(markdown_table(headers, std::vector<std::vector<std::string>>{}), "");
  const std::vector<std::vector<std::string>> rows = {{"line 1", "a|b"}, {"file", "x\ny"}};
  EXPECT_EQ(markdown_table(headers, rows),
            "| Where | Issue |\n"
            "| --- | --- |\n"
            "| line 1 | a\\|b |\n"
            "| file | x y |");
}

}  // namespace
}  // namespace korvex
