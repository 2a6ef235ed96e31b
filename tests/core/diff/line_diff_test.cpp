#include "diff/line_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace korvex {
namespace {

using Lines = std::vector<std::string_view>;

TEST(TextLines, LineEnds) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\r", {""}},
      {"\r\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      // A lone carriage return ends a line like a line feed, at the end too.
      {"a\r", {"a"}},
      {"a\r\r", {"a", ""}},
      {"a\rb\nc\r\nd\r", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(text_lines(c.text), c.lines);
  }
}

TEST(ContentLines, CommentsBlanksAndWhiteSpaceDrop) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"User-agent: *  # all\n\tDisallow: /a \n", {"User-agent: *", "Disallow: /a"}},
      {"Disallow: /x#y\n#Disallow: /z\n", {"Disallow: /x"}},
      // Unicode white space trims too: no-break space, ideographic space.
      {"\u00A0Allow: /b\u3000\n", {"Allow: /b"}},
      // The order of the lines is kept, duplicates too.
      {"B\nA\nB\n", {"B", "A", "B"}},
      // Lines that end in a lone carriage return are lines of their own.
      {"# Rules\rUser-agent: *\rDisallow: /private/\r", {"User-agent: *", "Disallow: /private/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(content_lines(c.text), c.lines);
  }
}

TEST(UnifiedLineDiff, Layout) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string diff;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"only the line ends differ", "a\r\nb\r\n", "a\nb", ""},
      {"lone carriage returns against line feeds", "a\rb\r", "a\nb\n", ""},
      {"one line against another: removal first", "a", "b", "-a\n+b\n"},
      {"empty against three lines", "", "x\ny\nz\n", "+x\n+y\n+z\n"},
      {"three against empty", "x\ny\nz", "", "-x\n-y\n-z\n"},
      {"context of three on each side", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n",
       " 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
      {"six unchanged lines between changes: one run", "a\n1\n2\n3\n4\n5\n6\nb\n", "A\n1\n2\n3\n4\n5\n6\nB\n",
       "-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n"},
      {"seven unchanged lines between changes: two runs", "a\n1\n2\n3\n4\n5\n6\n7\nb\n",
       "A\n1\n2\n3\n4\n5\n6\n7\nB\n", "-a\n+A\n 1\n 2\n 3\n...\n 5\n 6\n 7\n-b\n+B\n"},
      {"a changed Disallow in a file of lone carriage returns",
       "# Rules\rUser-agent: *\rDisallow: /private/\r", "# Rules\rUser-agent: *\rDisallow: /secret/\r",
       " # Rules\n User-agent: *\n-Disallow: /private/\n+Disallow: /secret/\n"},
      // The walk keeps the first equal line it meets, not the common last one.
      {"equal lines pair from the front", "p\ns\nq\ns\n", "s\n", "-p\n s\n-q\n-s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_line_diff(c.old_text, c.new_text), c.diff);
  }
}

// The edit script exactly as the longest-common-subsequence table gives it:
// the whole table, then the walk from the start.
std::vector<LineOp> table_walk(const Lines& a, const Lines& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::uint32_t>> L(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
  std::vector<LineOp> out;
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({LineOpKind::equal, a[i]});
      ++i, ++j;
    } else if (L[i + 1][j] >= L[i][j + 1]) {
      out.push_back({LineOpKind::removed, a[i++]});
    } else {
      out.push_back({LineOpKind::added, b[j++]});
    }
  }
  for (; i < n; ++i) out.push_back({LineOpKind::removed, a[i]});
  for (; j < m; ++j) out.push_back({LineOpKind::added, b[j]});
  return out;
}

std::string show(const std::vector<LineOp>& ops) {
  std::string out;
  for (const LineOp& op : ops) {
    out += op.kind == LineOpKind::equal ? ' ' : op.kind == LineOpKind::removed ? '-' : '+';
    out += op.line;
    out += '|';
  }
  return out;
}

std::string show(const Lines& lines) {
  std::string out;
  for (std::string_view line : lines) (out += line) += '|';
  return out;
}

// Whatever the method, the script keeps or removes every old line and keeps
// or adds every new line, each side in order.
void expect_valid_script(const std::vector<LineOp>& ops, const Lines& a, const Lines& b) {
  Lines old_side, new_side;
  for (const LineOp& op : ops) {
    if (op.kind != LineOpKind::added) old_side.push_back(op.line);
    if (op.kind != LineOpKind::removed) new_side.push_back(op.line);
  }
  EXPECT_EQ(old_side, a);
  EXPECT_EQ(new_side, b);
}

Lines random_lines(std::mt19937& rng, const std::vector<std::string_view>& alphabet, std::size_t max_len) {
  Lines out(std::uniform_int_distribution<std::size_t>(0, max_len)(rng));
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (auto& line : out) line = alphabet[pick(rng)];
  return out;
}

// Small texts over a few distinct lines, so that ties between removing and
// adding come up all the time.
TEST(LineEditScript, SameStepsAsTheTableWalk) {
  const std::vector<std::string_view> alphabets[] = {{"a", "b"}, {"a", "b", "c"}, {"a", "b", "c", "d", "e"}};
  std::mt19937 rng(20240611);
  for (const auto& alphabet : alphabets) {
    for (int round = 0; round < 3000; ++round) {
      const Lines a = random_lines(rng, alphabet, 12);
      const Lines b = random_lines(rng, alphabet, 12);
      bool exact = false;
      const auto ops = detail::line_edit_script(a, b, detail::kFrontierBudget, &exact);
      ASSERT_TRUE(exact);
      ASSERT_EQ(show(ops), show(table_walk(a, b))) << "old " << show(a) << " new " << show(b);
    }
  }
}

// Longer texts: an edited copy (long runs of equal lines, equal first and
// last lines) and two unrelated texts over three lines.
TEST(LineEditScript, SameStepsAsTheTableWalkOnLongerTexts) {
  std::mt19937 rng(7);
  std::vector<std::string> pool;
  for (int i = 0; i < 400; ++i) pool.push_back("Disallow: /p" + std::to_string(i));
  const std::vector<std::string_view> few = {"Allow: /", "Disallow: /", ""};
  for (int round = 0; round < 40; ++round) {
    Lines a(pool.begin(), pool.end());
    Lines b = a;
    std::uniform_int_distribution<std::size_t> at(0, b.size() - 1);
    for (int edit = 0; edit < 6; ++edit) {
      const std::size_t k = at(rng);
      if (edit % 3 == 0)
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(k));
      else if (edit % 3 == 1)
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(k), few[edit % few.size()]);
      else
        b[k] = a[at(rng)];
    }
    ASSERT_EQ(show(line_edit_script(a, b)), show(table_walk(a, b)));
    const Lines c = random_lines(rng, few, 300);
    const Lines d = random_lines(rng, few, 300);
    ASSERT_EQ(show(line_edit_script(c, d)), show(table_walk(c, d)));
  }
}

TEST(LineEditScript, BeyondTheBudgetStillACorrectScript) {
  std::mt19937 rng(99);
  const std::vector<std::string_view> alphabet = {"a", "b", "c"};
  for (int round = 0; round < 500; ++round) {
    Lines a = random_lines(rng, alphabet, 20);
    Lines b = random_lines(rng, alphabet, 20);
    // A shared first line, which is taken before the budget matters.
    a.insert(a.begin(), "head");
    b.insert(b.begin(), "head");
    bool exact = true;
    const auto ops = detail::line_edit_script(a, b, 3, &exact);
    expect_valid_script(ops, a, b);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front().kind, LineOpKind::equal);
    if (exact) {
      EXPECT_EQ(show(ops), show(table_walk(a, b)));
    }
  }
  // Two texts far apart give up on the exact script, and the plain one keeps
  // the equal first and last lines.
  const Lines a = {"same", "a1", "a2", "a3", "a4", "end"};
  const Lines b = {"same", "b1", "b2", "b3", "end"};
  bool exact = true;
  const auto ops = detail::line_edit_script(a, b, 8, &exact);
  EXPECT_FALSE(exact);
  EXPECT_EQ(show(ops), " same|-a1|-a2|-a3|-a4|+b1|+b2|+b3| end|");
}

}  // namespace
}  // namespace korvex
