#include "diff/diff_text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace korvex
