/*
 * Tests how two analyses are compared and how the comparison is judged and rendered.
 * `diff_reports` matches the crawler, security, issue and sitemap lists of two reports, copies the
 * rule counts and compares the texts. `is_high_impact`, `findings_by_path`,
 * `render_diff_markdown`, `render_diff_social` and `diff_json_compact` then work on the
 * `ReportDiff` it returns. `analysis_of` builds reports by hand so that each list can be set
 * directly, while `analysed` runs the real engine so a test can go from text to rendered output.
 */
#include "diff/report_diff.h"
#include "diff/diff_json.h"
#include "diff/diff_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {

// Builds an `Analysis` without running the engine: only the text and report are set, and the
// default empty report lets the text-flag tests compare texts alone.
Analysis analysis_of(std::string text, Report report = {}) {
  Analysis a;
  a.text = std::move(text);
  a.report = std::move(report);
  return a;
}

// Runs the full analysis with default `Options`; if it fails, the error text is attached to the
// failed expectation.
Analysis analysed(std::string_view text) {
  Result<Analysis> a = analyse(text, Options{});
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  return std::move(*a);
}

// Sets only name, category and verdict, which are the fields the bot-change list shows.
CrawlerResult crawler(std::string name, std::string category, Verdict verdict) {
  CrawlerResult c;
  c.name = std::move(name);
  c.category = std::move(category);
  c.verdict = verdict;
  return c;
}

// Line defaults to 1 and the agents to `{"*"}`, so only the four strings tell findings apart
// unless a test passes a line.
SecurityFinding finding(std::string path, std::string category, std::string severity, std::string reason,
                        std::uint32_t line = 1) {
  return SecurityFinding{std::move(path), line, {"*"}, std::move(category), std::move(severity), std::move(reason)};
}

// Line defaults to 1 and kind to lint; the matching test changes both to show they do not identify
// an issue.
Issue issue(Level level, std::string id, std::string message, std::optional<std::uint32_t> line = 1,
            IssueKind kind = IssueKind::lint) {
  return Issue{level, kind, std::move(id), line, std::move(message)};
}

SitemapRow sitemap(std::string url) { return SitemapRow{std::move(url), 1, true, {}}; }

// Flattens each change to "name/category/old>new" so a whole list, order included, compares in one
// `EXPECT_EQ`.
std::vector<std::string> names(const std::vector<BotChange>& changes) {
  std::vector<std::string> out;
  for (const BotChange& c : changes)
    out.push_back(c.name + "/" + c.category + "/" + std::string(verdict_name(c.old_verdict)) + ">" +
                  std::string(verdict_name(c.new_verdict)));
  return out;
}

std::vector<std::string> names(const std::vector<DiffFinding>& findings) {
  std::vector<std::string> out;
  for (const DiffFinding& f : findings) out.push_back(f.path + "/" + f.category + "/" + f.severity + "/" + f.reason);
  return out;
}

std::vector<std::string> names(const std::vector<DiffIssue>& issues) {
  std::vector<std::string> out;
  for (const DiffIssue& i : issues) out.push_back(i.id + "/" + i.level + "/" + i.message);
  return out;
}

// Every list at once: order of the report it comes from, duplicates kept,
// matching on the fields that identify a record and nothing else.
TEST(DiffReports, ListsFollowTheirReportWithDuplicates) {
  // "A" appears twice with different verdicts, and "Gone" has no counterpart after, so no change
  // is expected for it.
  Report before;
  before.crawlers = {crawler("A", "search", Verdict::open), crawler("B", "seo", Verdict::open),
                     crawler("A", "search", Verdict::blocked), crawler("C", "ai", Verdict::partial),
                     crawler("Gone", "seo", Verdict::open)};
  // The duplicate `/b` finding has no match after, so both copies are expected among the resolved
  // findings.
  before.security = {finding("/a", "admin", "high", "r1"), finding("/b", "backup", "low", "r2"),
                     finding("/b", "backup", "low", "r2")};
  before.issues = {issue(Level::warning, "seo.x", "m1"), issue(Level::error, "parser.y", "m2"),
                   issue(Level::error, "parser.y", "m2")};
  // "s2" is listed twice here and once after. It is not expected as removed, so a sitemap counts
  // as removed only when its URL is missing from the new list.
  before.sitemaps = {sitemap("s1"), sitemap("s2"), sitemap("s2"), sitemap("gone")};
  before.summary.rules = 7;

  Report after;
  after.crawlers = {crawler("C", "ai-training", Verdict::blocked), crawler("B", "seo", Verdict::open),
                    crawler("A", "search", Verdict::partial), crawler("New", "ai", Verdict::blocked)};
  // Matches the old `/a` admin finding on path and category alone. Severity, reason and line all
  // differ, yet it is neither new nor resolved.
  after.security = {finding("/a", "admin", "medium", "another reason", 9),  // same path and category
                    finding("/a", "secrets", "high", "r3"), finding("/c", "x", "low", "r4"),
                    finding("/c", "x", "low", "r4")};
  // Matches the old seo.x "m1" issue on id and message despite a new level, line and kind. The
  // level value 7 is outside the enum and is expected to be shown as "info".
  after.issues = {issue(Level::info, "seo.x", "m1", 40, IssueKind::seo_trap),  // same id and message
                  issue(Level::warning, "seo.x", "m1 changed", std::nullopt),
                  issue(static_cast<Level>(7), "odd.level", "m3"), issue(Level::error, "new.e", "m4")};
  after.sitemaps = {sitemap("s2"), sitemap("s3"), sitemap("s3"), sitemap("s1")};
  after.summary.rules = 3;

  // Both texts are empty, so every text flag stays false even though every list differs.
  const ReportDiff d = diff_reports(analysis_of("", before), analysis_of("", after));
  // The first old crawler of a name decides; the category is the new one's.
  EXPECT_EQ(names(d.bot_changes), (std::vector<std::string>{"C/ai-training/partial>blocked", "A/search/open>partial"}));
  EXPECT_EQ(names(d.new_security_findings),
            (std::vector<std::string>{"/a/secrets/high/r3", "/c/x/low/r4", "/c/x/low/r4"}));
  EXPECT_EQ(names(d.resolved_security_findings), (std::vector<std::string>{"/b/backup/low/r2", "/b/backup/low/r2"}));
  EXPECT_EQ(names(d.new_issues), (std::vector<std::string>{"seo.x/warning/m1 changed", "odd.level/info/m3",
                                                           "new.e/error/m4"}));
  EXPECT_EQ(names(d.resolved_issues), (std::vector<std::string>{"parser.y/error/m2", "parser.y/error/m2"}));
  EXPECT_EQ(d.added_sitemaps, (std::vector<std::string>{"s3", "s3"}));
  EXPECT_EQ(d.removed_sitemaps, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(d.old_rules_count, 7u);
  EXPECT_EQ(d.new_rules_count, 3u);
  EXPECT_FALSE(d.is_changed);
  EXPECT_FALSE(d.text_changed);
  EXPECT_EQ(d.unified_text_diff, "");
}

TEST(DiffReports, TextFlags) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    bool is_changed, text_changed;
    std::string diff;
  };
  // `is_changed` follows the content lines (comments, blanks and white space dropped, order kept).
  // `text_changed` follows the raw text, where only white space around the whole text and a final
  // line feed make no difference. That is why CR LF against LF sets `text_changed` while the
  // unified diff, which ignores line ends, stays empty.
  const Case cases[] = {
      {"equal", "User-agent: *\nDisallow: /a\n", "User-agent: *\nDisallow: /a\n", false, false, ""},
      {"only comments, blanks and white space", "User-agent: *\nDisallow: /a\n",
       "# note\nUser-agent: *   \n\n  Disallow: /a # why\n", false, true,
       "-User-agent: *\n-Disallow: /a\n+# note\n+User-agent: *   \n+\n+  Disallow: /a # why\n"},
      {"a line feed at the end", "User-agent: *\nDisallow: /a", "User-agent: *\nDisallow: /a\n", false, false, ""},
      {"white space around the text", "User-agent: *\nDisallow: /a", " \n User-agent: *\nDisallow: /a\n\t", false,
       false, ""},
      {"CR LF against LF", "User-agent: *\r\nDisallow: /a\r\n", "User-agent: *\nDisallow: /a\n", false, true, ""},
      {"lone CR against LF", "User-agent: *\rDisallow: /a\r", "User-agent: *\nDisallow: /a\n", false, true, ""},
      {"a rule moved", "User-agent: *\nDisallow: /a\nDisallow: /b\n", "User-agent: *\nDisallow: /b\nDisallow: /a\n",
       true, true, " User-agent: *\n-Disallow: /a\n Disallow: /b\n+Disallow: /a\n"},
      {"a changed rule in a file of lone CRs", "# Rules\rUser-agent: *\rDisallow: /private/\r",
       "# Rules\rUser-agent: *\rDisallow: /\r", true, true,
       " # Rules\n User-agent: *\n-Disallow: /private/\n+Disallow: /\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportDiff d = diff_reports(analysis_of(c.old_text), analysis_of(c.new_text));
    EXPECT_EQ(d.is_changed, c.is_changed);
    EXPECT_EQ(d.text_changed, c.text_changed);
    EXPECT_EQ(d.unified_text_diff, c.diff);
  }
}

// Through the engine: the verdicts of a file with lone CR line ends change
// with its rules, and the diff now says so too.
TEST(DiffReports, LoneCarriageReturnFileThroughTheEngine) {
  // Split on lone carriage returns, the engine sees the rule lines and reports the verdicts
  // partial (for `/private/`) and blocked (for `/`).
  const Analysis before = analysed("# Rules\rUser-agent: *\rDisallow: /private/\r");
  const Analysis after = analysed("# Rules\rUser-agent: *\rDisallow: /\r");
  const ReportDiff d = diff_reports(before, after);
  EXPECT_TRUE(d.is_changed);
  EXPECT_TRUE(d.text_changed);
  ASSERT_FALSE(d.bot_changes.empty());
  EXPECT_EQ(d.bot_changes.front().old_verdict, Verdict::partial);
  EXPECT_EQ(d.bot_changes.front().new_verdict, Verdict::blocked);
  // A single bot change is enough to make the diff high impact.
  EXPECT_TRUE(is_high_impact(d));

  // Comparing an analysis with itself must produce no change, no impact and equal rule counts.
  const ReportDiff same = diff_reports(before, before);
  EXPECT_FALSE(same.is_changed || same.text_changed || is_high_impact(same));
  EXPECT_TRUE(same.bot_changes.empty() && same.new_issues.empty() && same.resolved_issues.empty());
  EXPECT_EQ(same.old_rules_count, same.new_rules_count);
}

// High impact comes only from a bot change (its verdicts are not compared), a new finding whose
// severity is exactly "high", or a new issue at level "error". Resolved items and the text flags
// never count.
TEST(IsHighImpact, EachCase) {
  struct Case {
    const char* name;
    ReportDiff diff;
    bool high;
  };
  // Applies `fill` to a default `ReportDiff`, so each case sets only the fields it is about.
  auto with = [](auto fill) {
    ReportDiff d;
    fill(d);
    return d;
  };
  const Case cases[] = {
      {"nothing", ReportDiff{}, false},
      {"a verdict changed", with([](ReportDiff& d) { d.bot_changes.push_back({"A", "x", Verdict::open, Verdict::open}); }),
       true},
      {"a new high finding",
       with([](ReportDiff& d) { d.new_security_findings = {{"/a", "c", "low", ""}, {"/b", "c", "high", ""}}; }), true},
      {"severity compared exactly",
       with([](ReportDiff& d) { d.new_security_findings = {{"/a", "c", "High", ""}, {"/b", "c", "medium", ""}}; }),
       false},
      {"a new error", with([](ReportDiff& d) { d.new_issues = {{"i", "warning", ""}, {"j", "error", ""}}; }), true},
      {"only a new warning", with([](ReportDiff& d) { d.new_issues = {{"i", "warning", ""}}; }), false},
      {"a resolved high finding and a resolved error", with([](ReportDiff& d) {
         d.resolved_security_findings = {{"/a", "c", "high", ""}};
         d.resolved_issues = {{"i", "error", ""}};
         d.is_changed = d.text_changed = true;
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_high_impact(c.diff), c.high);
  }
}

// A path disallowed in many groups is one sensitive path to the reader: the
// Markdown lists it once and the social text counts it once, while the diff
// itself keeps one finding per line.
TEST(DiffReports, SensitivePathRepeatedInManyGroupsIsListedOnce) {
  std::string text;
  // Twenty groups disallow the same two paths, which gives 40 findings (one per rule line) but
  // only two distinct paths.
  for (int g = 0; g < 20; ++g) {
    text += "User-agent: bot" + std::to_string(g) + "\nDisallow: /backup/\nDisallow: /admin/\n\n";
  }
  const ReportDiff diff = diff_reports(analysed("User-agent: *\nDisallow: /x\n"), analysed(text));
  ASSERT_EQ(diff.new_security_findings.size(), 40u);
  // `findings_by_path` keeps the first finding of each path, in the order they were found, so
  // `/backup/` comes before `/admin/`.
  const std::vector<const DiffFinding*> paths = findings_by_path(diff.new_security_findings);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0]->path, "/backup/");
  EXPECT_EQ(paths[1]->path, "/admin/");

  const std::string markdown = render_diff_markdown(diff, "a.test");
  for (const char* path : {"`/backup/`", "`/admin/`"}) {
    const std::size_t first = markdown.find(path);
    ASSERT_NE(first, std::string::npos) << path;
    // Searching again past the first hit must fail, which proves each path is printed once in the
    // Markdown.
    EXPECT_EQ(markdown.find(path, first + 1), std::string::npos) << path;
  }
  EXPECT_LT(markdown.find("`/backup/`"), markdown.find("`/admin/`"));
  EXPECT_NE(render_diff_social(diff, "a.test", std::nullopt).find("2 newly listed sensitive path(s)"),
            std::string::npos);

  // Going away again, each path is listed once as well.
  const ReportDiff back = diff_reports(analysed(text), analysed("User-agent: *\nDisallow: /x\n"));
  ASSERT_EQ(back.resolved_security_findings.size(), 40u);
  const std::string resolved = render_diff_markdown(back, "a.test");
  const std::size_t first = resolved.find("- `/backup/`");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(resolved.find("- `/backup/`", first + 1), std::string::npos);
}

// Issues whose messages name other lines (a repeated rule, the rule that
// outranks one, the first listing of a sitemap) are the same issues when
// those lines only moved: neither new nor resolved, in the JSON and the
// Markdown alike. A change of what a message says still counts.
TEST(DiffReports, LinesThatOnlyMovedChangeNoIssue) {
  // The base holds a repeated Disallow line, a Disallow and Allow on the same path, and a repeated
  // Sitemap line. Their issues name other lines, and the cases move those lines without changing
  // them.
  const std::string base =
      "User-agent: *\nDisallow: /private/\nDisallow: /private/\nDisallow: /a\nAllow: /a\n"
      "Sitemap: https://a.test/s.xml\nSitemap: https://a.test/s.xml\n";
  struct Case {
    const char* name;
    std::string new_text;
    std::vector<std::string> new_issues;
    std::vector<std::string> resolved_issues;
  };
  const Case cases[] = {
      {"a comment added at the top", "# Our rules\n" + base, {}, {}},
      {"a comment at the top and a rule at the end",
       "# Our rules\n\n" + base + "Disallow: /extra/\n", {}, {}},
      {"blank lines between the rules",
       "User-agent: *\n\nDisallow: /private/\n\nDisallow: /private/\nDisallow: /a\n\nAllow: /a\n\n"
       "Sitemap: https://a.test/s.xml\n\nSitemap: https://a.test/s.xml\n",
       {}, {}},
      {"a changed rule still changes its issue",
       "# Our rules\nUser-agent: *\nDisallow: /private/\nDisallow: /private/\nDisallow: /b\nAllow: /a\n"
       "Sitemap: https://a.test/s.xml\nSitemap: https://a.test/s.xml\n",
       {"seo.trailingSlash/info"}, {"seo.trailingSlash/info", "seo.overridden/warning"}},
  };
  const Analysis before = analysed(base);
  // Requires at least three issues in the base so the cases exercise issues that can move.
  ASSERT_GE(before.report.issues.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportDiff diff = diff_reports(before, analysed(c.new_text));
    std::vector<std::string> fresh;
    std::vector<std::string> gone;
    // Compares only id and level; the messages name line numbers that change when lines move.
    for (const DiffIssue& i : diff.new_issues) fresh.push_back(i.id + "/" + i.level);
    for (const DiffIssue& i : diff.resolved_issues) gone.push_back(i.id + "/" + i.level);
    EXPECT_EQ(fresh, c.new_issues);
    EXPECT_EQ(gone, c.resolved_issues);
    const std::string json = diff_json_compact(diff);
    const std::string markdown = render_diff_markdown(diff, "a.test");
    // With nothing new, the JSON must carry an empty array and the Markdown must leave out the
    // section heading entirely.
    if (c.new_issues.empty()) {
      EXPECT_NE(json.find("\"new_issues\":[]"), std::string::npos) << json;
      EXPECT_EQ(markdown.find("#### New issues"), std::string::npos) << markdown;
    }
    if (c.resolved_issues.empty()) {
      EXPECT_NE(json.find("\"resolved_issues\":[]"), std::string::npos) << json;
      EXPECT_EQ(markdown.find("#### Resolved issues"), std::string::npos) << markdown;
    }
  }
}

}  // namespace
}  // namespace korvex
