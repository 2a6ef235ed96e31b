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
  ReportDiff comments_only;
  comments_only.text_changed = true;
  comments_only.old_rules_count = comments_only.new_rules_count = 2;
  comments_only.unified_text_diff = "-# a\n+# b\n";
  comments_only.resolved_issues = {{"i", "info", "n"}};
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
  EXPECT_EQ(render_diff_markdown(ReportDiff{}, ""), "### robots.txt changes for ``\n\nNo changes.\n");
}

// The lines of the fenced block that opens on the line beginning with `opening`,
// read as a Markdown reader does: it ends at the first line of up to three
// spaces and a run of backticks at least as long as the opening run.
std::vector<std::string> fenced_block(const std::string& markdown, std::string_view opening) {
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
  const std::size_t ticks = lines.at(i).find_first_not_of('`');
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && indent <= 3 && line[indent] == '`') {
      const std::size_t run_end = line.find_first_not_of('`', indent);
      const std::size_t run = (run_end == std::string::npos ? line.size() : run_end) - indent;
      if (run >= ticks && (run_end == std::string::npos || line.find_first_not_of(' ', run_end) == std::string::npos))
        return block;
    }
    block.push_back(line);
  }
  ADD_FAILURE() << "the block never closes";
  return block;
}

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
    d.unified_text_diff = unified_line_diff(c.old_text, c.new_text);
    ASSERT_FALSE(d.unified_text_diff.empty());
    const std::string markdown = render_diff_markdown(d, "a.test");
    const std::string opening = std::string(c.fence) + "diff";
    ASSERT_NE(markdown.find("\n\n" + opening + "\n"), std::string::npos) << markdown;
    std::string body;
    for (const std::string& line : fenced_block(markdown, opening)) body += line + "\n";
    EXPECT_EQ(body, d.unified_text_diff);
    EXPECT_TRUE(markdown.ends_with(d.unified_text_diff + c.fence + "\n\n</details>\n\n"));
  }
}

TEST(DiffSocial, Forms) {
  struct Case {
    const char* name;
    ReportDiff diff;
    std::optional<std::string_view> url;
    std::string text;
  };
  ReportDiff unchanged;
  unchanged.old_rules_count = unchanged.new_rules_count = 3;
  ReportDiff bots_and_paths = changed();
  bots_and_paths.bot_changes = {{"GPTBot", "ai", Verdict::open, Verdict::blocked},
                                {"CCBot", "ai", Verdict::blocked, Verdict::open},
                                {"Bingbot", "search", Verdict::open, Verdict::partial}};
  bots_and_paths.new_security_findings = {{"/a", "admin", "high", "r"}};
  ReportDiff paths_only = changed();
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
      // Not even the lines around the changes fit: the text is cut, never
      // inside a character.
      {123, none.substr(0, none.size() - 1)},
      {31, head + "\u2026 "},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(render_diff_social(d, "a.test", "u", c.limit), c.text);
  }
}

TEST(DiffSocial, ManyChangesKeepAsManyLinesAsFit) {
  ReportDiff d = changed();
  for (int i = 0; i < 134; ++i)
    d.bot_changes.push_back({"Crawler\u00e9" + std::to_string(i), "ai", Verdict::open, Verdict::blocked});
  const std::string text = render_diff_social(d, "b.test", "https://git.example/b.test/robots.txt", 2000);
  const std::size_t chars = unicode::char_count(text);
  EXPECT_LE(chars, 2000u);
  EXPECT_GT(text.size(), 2000u);
  const std::size_t shown = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 6;
  const std::string more = "\u2026 and " + std::to_string(134 - shown) + " more crawler change(s)\n\n";
  const std::string line = "\U0001F6D1 Crawler\u00e9" + std::to_string(shown) + ": Open \u2192 Blocked\n";
  EXPECT_TRUE(text.ends_with("Blocked\n" + more + "Diff: https://git.example/b.test/robots.txt\nAudited by korvex\n"))
      << text;
  // One more change line would not have fitted, even with a shorter count.
  EXPECT_GT(chars + unicode::char_count(line) - 1, 2000u);
  std::string whole = render_diff_social(d, "b.test", "https://git.example/b.test/robots.txt");
  EXPECT_TRUE(whole.starts_with(text.substr(0, text.find("\u2026 and "))));
  EXPECT_EQ(render_diff_social(d, "b.test", "https://git.example/b.test/robots.txt", 40000), whole);
}

}  // namespace
}  // namespace korvex
