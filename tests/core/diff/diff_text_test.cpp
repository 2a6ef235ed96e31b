/*
 * Tests the Markdown and social-post renderings of a ReportDiff. The Markdown tests pin the order
 * and form of every section and the short forms for unchanged or nearly empty diffs. They also
 * check that the fence around the text diff is longer than any backtick run in it, reading the
 * block back through fenced_block. The social tests pin the forms of the post and how
 * render_diff_social shortens it to a limit of characters: change lines go first and are replaced
 * by a count, then whole lines go, and a diff link too long to fit is dropped. lines_of splits
 * texts so the shortened post can be checked line by line against the unlimited one.
 */
#include "diff/diff_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "diff/line_diff.h"
#include "util/unicode.h"

namespace korvex {
namespace {

// Both change flags are set and the two rule counts differ, so the rule-count sentence appears;
// every list is left empty for each test to fill.
ReportDiff changed() {
  ReportDiff d;
  d.is_changed = d.text_changed = true;
  d.old_rules_count = 4;
  d.new_rules_count = 5;
  return d;
}

TEST(DiffMarkdown, EverySectionInOrder) {
  ReportDiff d = changed();
  d.bot_changes = {{"GPTBot", "ai-training", Verdict::open, Verdict::blocked},
                   {"Bingbot", "search", Verdict::blocked, Verdict::partial}};
  d.new_security_findings = {{"/a|b", "admin", "high", "Admin <area>"}, {"/c", "backup", "low", "r"}};
  d.resolved_security_findings = {{"/x|y", "secrets", "high", "r"}, {"/z", "admin", "low", "r"}};
  d.new_issues = {{"i", "warning", "Unknown *directive*"}};
  d.resolved_issues = {{"j", "error", "Old problem"}, {"k", "info", "Note"}};
  d.added_sitemaps = {"https://a.test/1.xml"};
  d.removed_sitemaps = {"https://a.test/0.xml", "https://a.test/0.xml"};
  d.unified_text_diff = "-Disallow: /a\n+Disallow: /\n";
  // The pipe in a table path is escaped as \| but not in the plain list. Angle brackets and
  // asterisks pass through unchanged, partial reads as Restricted with the new verdict in bold,
  // and resolved issues are struck through without their level. Duplicate sitemaps appear twice,
  // and the text diff is folded into a details block.
  EXPECT_EQ(render_diff_markdown(d, "a.test"),
            "### robots.txt changes for `a.test`\n\n"
            "4 rules before, 5 after.\n\n"
            "#### Crawler access changes\n\n"
            "| Crawler | Category | Before | After |\n| --- | --- | --- | --- |\n"
            "| **GPTBot** | ai-training | Open | **Blocked** |\n"
            "| **Bingbot** | search | Blocked | **Restricted** |\n\n"
            "#### Newly listed sensitive paths\n\n"
            "| Path | Category | Severity | Why |\n| --- | --- | --- | --- |\n"
            "| `/a\\|b` | admin | high | Admin <area> |\n"
            "| `/c` | backup | low | r |\n\n"
            "#### No longer listed\n\n"
            "- `/x|y` (secrets)\n- `/z` (admin)\n\n"
            "#### New issues\n\n"
            "- **warning** Unknown *directive*\n\n"
            "#### Resolved issues\n\n"
            "- ~~Old problem~~\n- ~~Note~~\n\n"
            "#### Sitemaps\n\n"
            "- added <https://a.test/1.xml>\n"
            "- removed <https://a.test/0.xml>\n- removed <https://a.test/0.xml>\n\n"
            "<details><summary>Text diff</summary>\n\n```diff\n"
            "-Disallow: /a\n+Disallow: /\n"
            "```\n\n</details>\n\n");
}

TEST(DiffMarkdown, ShortForms) {
  struct Case {
    const char* name;
    ReportDiff diff;
    std::string markdown;
  };
  // text_changed is set without is_changed, and the expected text is still "No changes." despite
  // the text diff and the resolved issue, so is_changed alone decides.
  ReportDiff comments_only;
  comments_only.text_changed = true;
  comments_only.old_rules_count = comments_only.new_rules_count = 2;
  comments_only.unified_text_diff = "-# a\n+# b\n";
  comments_only.resolved_issues = {{"i", "info", "n"}};
  // With no lists and an empty text diff, only the heading and the counts remain: no empty
  // sections and no details block.
  ReportDiff rules_only = changed();
  ReportDiff removed_sitemap = changed();
  removed_sitemap.removed_sitemaps = {"s"};
  const Case cases[] = {
      {"unchanged", ReportDiff{}, "### robots.txt changes for `example.com`\n\nNo changes.\n"},
      {"only comments changed", comments_only, "### robots.txt changes for `example.com`\n\nNo changes.\n"},
      {"content changed, nothing listed", rules_only,
       "### robots.txt changes for `example.com`\n\n4 rules before, 5 after.\n\n"},
      {"only a sitemap removed", removed_sitemap,
       "### robots.txt changes for `example.com`\n\n4 rules before, 5 after.\n\n#### Sitemaps\n\n- removed <s>\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_diff_markdown(c.diff, "example.com"), c.markdown);
  }
  // An empty host still yields the heading, with an empty code span.
  EXPECT_EQ(render_diff_markdown(ReportDiff{}, ""), "### robots.txt changes for ``\n\nNo changes.\n");
}

// The lines of the fenced block that opens on the line beginning with `opening`,
// read as a Markdown reader does: it ends at the first line of up to three
// spaces and a run of backticks at least as long as the opening run.
std::vector<std::string> fenced_block(const std::string& markdown, std::string_view opening) {
  // A final newline yields no empty last line, since the loop stops once start reaches the end.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < markdown.size()) {
    const std::size_t end = markdown.find('\n', start);
    lines.push_back(markdown.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> block;
  std::size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with(opening)) ++i;
  // If no line begins with opening, lines.at throws and the test fails. ticks is the length of the
  // opening backtick run, for example 4 for "````diff".
  const std::size_t ticks = lines.at(i).find_first_not_of('`');
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t indent = line.find_first_not_of(' ');
    // A closing fence may be indented by at most three spaces and must begin with a backtick.
    if (indent != std::string::npos && indent <= 3 && line[indent] == '`') {
      const std::size_t run_end = line.find_first_not_of('`', indent);
      // run is the length of the backtick run; run_end is npos when the line ends in backticks.
      const std::size_t run = (run_end == std::string::npos ? line.size() : run_end) - indent;
      // The block closes only on a run at least as long as the opening with nothing but spaces
      // after it. With ticks 3, "````" closes the block, but "``` x" and "``" do not.
      if (run >= ticks && (run_end == std::string::npos || line.find_first_not_of(' ', run_end) == std::string::npos))
        return block;
    }
    block.push_back(line);
  }
  // Reaching the end without a closing line fails the test but still returns the lines read.
  ADD_FAILURE() << "the block never closes";
  return block;
}

// Each case's fence is three backticks when every run in the text is shorter than that. Otherwise
// it is one longer than the longest run, which counts even in the middle of a line: six in "inside
// a line" gives seven.
TEST(DiffMarkdown, FileTextCannotCloseTheFence) {
  const struct {
    const char* name;
    const char* old_text;
    const char* new_text;
    const char* fence;
  } cases[] = {
      {"no backticks", "Disallow: /a\n", "Disallow: /b\n", "```"},
      {"short runs", "Disallow: /a``b\n", "Disallow: /`\n", "```"},
      {"three", "# ```\nDisallow: /a\n```\n", "# ```\nDisallow: /b\n```\n# tail\n", "````"},
      {"three and four", "```\nDisallow: /a\n", "```\n````\nDisallow: /b\n# **bold**\n", "`````"},
      {"inside a line", "Disallow: /a\n", "Disallow: /``````x\n", "```````"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportDiff d = changed();
    // unified_line_diff builds the diff text from real old and new files, so the backtick runs
    // reach the rendered block as diff lines.
    d.unified_text_diff = unified_line_diff(c.old_text, c.new_text);
    ASSERT_FALSE(d.unified_text_diff.empty());
    const std::string markdown = render_diff_markdown(d, "a.test");
    const std::string opening = std::string(c.fence) + "diff";
    // The opening fence must stand on its own line after a blank line.
    ASSERT_NE(markdown.find("\n\n" + opening + "\n"), std::string::npos) << markdown;
    std::string body;
    for (const std::string& line : fenced_block(markdown, opening)) body += line + "\n";
    // Read back as a Markdown reader would, the block holds exactly the diff text, so no line of
    // the file ended it early.
    EXPECT_EQ(body, d.unified_text_diff);
    // The closing fence has the same length as the opening one.
    EXPECT_TRUE(markdown.ends_with(d.unified_text_diff + c.fence + "\n\n</details>\n\n"));
  }
}

TEST(DiffSocial, Forms) {
  struct Case {
    const char* name;
    ReportDiff diff;
    // nullopt leaves out the "Diff:" line; an address puts that line just above the closing line.
    std::optional<std::string_view> url;
    std::string text;
  };
  ReportDiff unchanged;
  // Equal counts and no bot changes: the post falls back to the rule-count sentence but keeps its
  // change heading.
  unchanged.old_rules_count = unchanged.new_rules_count = 3;
  ReportDiff bots_and_paths = changed();
  // Each line's mark follows the new verdict, so blocked, open and partial each get their own
  // mark; partial reads as Restricted.
  bots_and_paths.bot_changes = {{"GPTBot", "ai", Verdict::open, Verdict::blocked},
                                {"CCBot", "ai", Verdict::blocked, Verdict::open},
                                {"Bingbot", "search", Verdict::open, Verdict::partial}};
  bots_and_paths.new_security_findings = {{"/a", "admin", "high", "r"}};
  ReportDiff paths_only = changed();
  // New paths without verdict changes give only the path-count line, with no rule-count sentence.
  paths_only.new_security_findings = {{"/a", "admin", "high", "r"}, {"/b", "admin", "low", "r"}};
  // The social text ignores issues, resolved findings and sitemaps.
  ReportDiff other_changes = changed();
  other_changes.new_issues = {{"i", "error", "m"}};
  other_changes.resolved_security_findings = {{"/a", "admin", "high", "r"}};
  other_changes.added_sitemaps = {"s"};
  const Case cases[] = {
      {"unchanged", unchanged, std::nullopt,
       "robots.txt change at a.test\n\n3 rules before, 3 after; no crawler verdict changed.\n\nAudited by korvex\n"},
      {"unchanged, with an address", unchanged, "https://d.test/1",
       "robots.txt change at a.test\n\n3 rules before, 3 after; no crawler verdict changed.\n\n"
       "Diff: https://d.test/1\nAudited by korvex\n"},
      {"verdicts and a new path", bots_and_paths, std::nullopt,
       "robots.txt change at a.test\n\n"
       "\U0001F6D1 GPTBot: Open \u2192 Blocked\n"
       "\u2705 CCBot: Blocked \u2192 Open\n"
       "\u26A0\uFE0F Bingbot: Open \u2192 Restricted\n\n"
       "\u26A0\uFE0F 1 newly listed sensitive path(s)\n\n"
       "Audited by korvex\n"},
      {"new paths only", paths_only, "u",
       "robots.txt change at a.test\n\n\u26A0\uFE0F 2 newly listed sensitive path(s)\n\nDiff: u\nAudited by korvex\n"},
      {"other changes only", other_changes, std::nullopt,
       "robots.txt change at a.test\n\n4 rules before, 5 after; no crawler verdict changed.\n\nAudited by korvex\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_diff_social(c.diff, "a.test", c.url), c.text);
  }
}

TEST(DiffSocial, ShortenedToALimitOfCharacters) {
  ReportDiff d = changed();
  d.bot_changes = {{"GPTBot", "ai", Verdict::open, Verdict::blocked},
                   {"CCBot", "ai", Verdict::blocked, Verdict::open},
                   {"Bingbot", "search", Verdict::open, Verdict::partial}};
  d.new_security_findings = {{"/a", "admin", "high", "r"}};
  const std::string head = "robots.txt change at a.test\n\n";
  const std::string gpt = "\U0001F6D1 GPTBot: Open \u2192 Blocked\n";
  const std::string cc = "\u2705 CCBot: Blocked \u2192 Open\n";
  const std::string bing = "\u26A0\uFE0F Bingbot: Open \u2192 Restricted\n";
  const std::string tail = "\n\u26A0\uFE0F 1 newly listed sensitive path(s)\n\nDiff: u\nAudited by korvex\n";
  const std::string more2 = "\u2026 and 2 more crawler change(s)\n";
  const std::string more3 = "\u2026 and 3 more crawler change(s)\n";
  const std::string tail_without_link = "\n\u26A0\uFE0F 1 newly listed sensitive path(s)\n\nAudited by korvex\n";
  const std::string whole = head + gpt + cc + bing + tail;  // 172 characters, 191 bytes
  const std::string one = head + gpt + "\u2026 and 2 more crawler change(s)\n" + tail;  // 149 characters
  const std::string none = head + "\u2026 and 3 more crawler change(s)\n" + tail;   // 124 characters
  ASSERT_EQ(whole.size(), 191u);
  const struct {
    std::size_t limit;
    std::string text;
  } cases[] = {
      // Counted in characters, not bytes: the marks and arrows are several bytes each.
      {191, whole},
      {172, whole},
      // Two changes and a count of one would be longer than the whole text.
      {171, one},
      {149, one},
      {148, none},
      {124, none},
      // Not even the lines around the changes fit: whole lines are left
      // out, never cut, the diff link first, then the head, then the
      // sentence about new paths; the closing line always stays.
      {123, head + more3 + tail_without_link},  // 116 characters
      {116, head + more3 + tail_without_link},
      // Without the head a change line fits again.
      {115, gpt + more2 + tail_without_link},  // 112 characters
      {112, gpt + more2 + tail_without_link},
      {111, more3 + tail_without_link},  // 87 characters
      {87, more3 + tail_without_link},
      {86, gpt + more2 + "\nAudited by korvex\n"},  // 75 characters
      {75, gpt + more2 + "\nAudited by korvex\n"},
      {74, more3 + "\nAudited by korvex\n"},  // 50 characters
      {50, more3 + "\nAudited by korvex\n"},
      {49, "Audited by korvex\n"},
      {18, "Audited by korvex\n"},
      {17, ""},
      {0, ""},
  };
  // Each expected text is the longest listed form within the limit. At 171 the whole text (172) is
  // one too long, so the last two changes give way to a count and the text drops to 149
  // characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(render_diff_social(d, "a.test", "u", c.limit), c.text);
    // Checked in characters as unicode::char_count counts them, the same measure the limit uses.
    EXPECT_LE(unicode::char_count(c.text), c.limit);
  }
}

// The lines of a text, each with its line end.
std::vector<std::string> lines_of(std::string_view text) {
  // Each piece keeps its '\n', and a last line without one is kept as it is. For "a\nb" this gives
  // "a\n" and "b", because min clamps npos to the last index.
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
    out.emplace_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return out;
}

// A diff address too long for the limit (one given as --git-base-url, say)
// is left out whole, and the freed room goes to the crawler changes; one that
// fits is kept whole. An emoji sequence joined by U+200D in the address is
// never cut apart, wherever the limit falls.
TEST(DiffSocial, ADiffLinkThatDoesNotFitIsLeftOutWhole) {
  ReportDiff d = changed();
  // 150 changes make the unlimited post far longer than 2000 characters, so the limit always
  // bites.
  for (int i = 0; i < 150; ++i) d.bot_changes.push_back({"Bot" + std::to_string(i), "ai", Verdict::open, Verdict::blocked});
  const std::string worker = "\U0001F469\u200D\U0001F4BB";  // woman technologist: three code points
  // Appends unit while the total stays within chars, so the address has at most chars characters
  // and the ZWJ cases end on a whole sequence.
  auto address = [](std::string base, std::size_t chars, std::string_view unit) {
    while (unicode::char_count(base) + unicode::char_count(unit) <= chars) base += unit;
    return base;
  };
  // The fixed lines take 29 + 34 + 7 + 18 = 88 characters. A 1912-character address therefore
  // fills the limit of 2000 exactly once every change line is dropped, and 1913 is one too many.
  // The three ZWJ bases shift where the limit falls within the sequences.
  const struct {
    std::string name;
    std::string url;
    bool link_kept;
  } cases[] = {
      {"2,300 ASCII characters", address("https://git.example/", 2300, "a"), false},
      {"ZWJ emoji", address("https://git.example/", 2300, worker), false},
      {"ZWJ emoji, one more", address("https://git.example/x", 2300, worker), false},
      {"ZWJ emoji, two more", address("https://git.example/xy", 2300, worker), false},
      {"1,900 characters", address("https://git.example/", 1900, worker), true},
      // Head 29, count line and blank 34, "Diff: " and line end 7, closing line 18.
      {"just fits", address("https://git.example/", 1912, "b"), true},
      {"just too long", address("https://git.example/", 1913, "b"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = render_diff_social(d, "a.test", c.url);
    // The same diff and address cut to 2000 characters, compared below against the unlimited text.
    const std::string text = render_diff_social(d, "a.test", c.url, 2000);
    EXPECT_LE(unicode::char_count(text), 2000u);
    const std::string ending = c.link_kept ? "\n\nDiff: " + c.url + "\nAudited by korvex\n" : "\n\nAudited by korvex\n";
    EXPECT_TRUE(text.ends_with(ending)) << text.substr(text.size() - 40);
    // No line may end just after a U+200D, so a joined sequence is never split at a line end.
    EXPECT_EQ(text.find("\u200D\n"), std::string::npos);
    // Every line is one of the whole text's, in its order, save the count of
    // the changes left out.
    const std::vector<std::string> all = lines_of(whole);
    // next only moves forward through the whole text's lines, so the kept lines must appear in the
    // same order; count lines are skipped and tallied.
    std::size_t next = 0;
    std::size_t counted = 0;
    for (const std::string& line : lines_of(text)) {
      if (line.starts_with("\u2026 and ")) {
        ++counted;
        continue;
      }
      while (next < all.size() && all[next] != line) ++next;
      if (next == all.size()) {
        ADD_FAILURE() << "not a line of the whole text: " << line.substr(0, 60);
        break;
      }
      ++next;
    }
    // Exactly one count line, whether or not the link is kept.
    EXPECT_EQ(counted, 1u);
    EXPECT_EQ(text.find("Diff: ") != std::string::npos, c.link_kept);
    if (!c.link_kept) {
      // The room the link would have taken holds change lines.
      EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 60);
      EXPECT_TRUE(text.starts_with("robots.txt change at a.test\n\n\U0001F6D1 Bot0: Open \u2192 Blocked\n"));
    }
  }
}

TEST(DiffSocial, ManyChangesKeepAsManyLinesAsFit) {
  ReportDiff d = changed();
  // Names with é take two bytes per character, so the post can pass 2000 bytes while staying
  // within 2000 characters.
  for (int i = 0; i < 134; ++i)
    d.bot_changes.push_back({"Crawler\u00e9" + std::to_string(i), "ai", Verdict::open, Verdict::blocked});
  const std::string text = render_diff_social(d, "b.test", "https://git.example/b.test/robots.txt", 2000);
  const std::size_t chars = unicode::char_count(text);
  EXPECT_LE(chars, 2000u);
  EXPECT_GT(text.size(), 2000u);
  // Six line ends belong to no change line: two after the head, two after the count line, one on
  // the diff line and one on the closing line.
  const std::size_t shown = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 6;
  // The count line names the changes not shown and is followed by a blank line.
  const std::string more = "\u2026 and " + std::to_string(134 - shown) + " more crawler change(s)\n\n";
  // The change line that would have come next.
  const std::string line = "\U0001F6D1 Crawler\u00e9" + std::to_string(shown) + ": Open \u2192 Blocked\n";
  EXPECT_TRUE(text.ends_with("Blocked\n" + more + "Diff: https://git.example/b.test/robots.txt\nAudited by korvex\n"))
      << text;
  // One more change line would not have fitted, even with a shorter count.
  EXPECT_GT(chars + unicode::char_count(line) - 1, 2000u);
  std::string whole = render_diff_social(d, "b.test", "https://git.example/b.test/robots.txt");
  // Up to its count line, the shortened post is a prefix of the unlimited one.
  EXPECT_TRUE(whole.starts_with(text.substr(0, text.find("\u2026 and "))));
  // A limit far above the text's length gives the unlimited text unchanged.
  EXPECT_EQ(render_diff_social(d, "b.test", "https://git.example/b.test/robots.txt", 40000), whole);
}

}  // namespace
}  // namespace korvex
