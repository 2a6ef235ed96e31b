// The Markdown report: the whole text of a small report, each section's
// empty and special forms, the host in the title, plural forms in another
// language, and the recon list.

#include "export/markdown.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/support/fixtures.h"

namespace korvex {
namespace {

using namespace recon;
using testing::english;

CrawlerResult crawler(std::string name, std::string category, std::string label, Verdict verdict,
                      std::optional<std::string> group, bool own) {
  // Fills only the fields these cases change; the rest keep their defaults.
  CrawlerResult c;
  c.name = std::move(name);
  c.category = std::move(category);
  c.category_label = std::move(label);
  c.verdict = verdict;
  c.group_used = std::move(group);
  c.own_group = own;
  return c;
}

CompiledConfig small_config() {
  CompiledConfig config;
  // Four crawler categories, with only ai-training counted as AI training; this sets the "1 of 2"
  // and which crawlers get table rows.
  config.config.crawlers.categories = {"search", "ai-training", "ai-scraper", "seo"};
  config.config.crawlers.ai_categories = {"ai-training"};
  // The one security category gives the label "Admin area" and the advice "Lock it." seen under
  // Recommended actions.
  config.config.security.categories = {SecurityCategory{"admin", "Admin area", "Lock it."}};
  return config;
}

Report small_report() {
  Report r;
  r.generated_at = "2024-03-05T10:00:00.000Z";
  r.tool = {"korvex", "Vendor", "https://tool.test", "2.2.0"};
  r.source.final_url = "https://www.Example.test/robots.txt";
  r.source.site_url = "https://other.test/";
  r.source.http_status = 200;
  // 1536 bytes renders as "1.5 KiB"; 2048 renders as "2 KiB" in the section cases.
  r.source.bytes = 1536;
  r.source.fetched_via = "cli";
  r.summary.groups = 1;
  r.summary.rules = 2;
  r.summary.sitemaps = 1;
  // Counts of errors, warnings and notes, in that order, as the "0 errors, 1 warnings, 1 notes"
  // line shows.
  r.summary.issues = {0, 1, 1};
  r.summary.security_findings = 2;
  // A star group with a partial verdict and one disallow and one allow renders as "Restricted (1
  // disallow, 1 allow)".
  r.summary.default_policy = {true, Verdict::partial, 1, 1};
  r.summary.ai_training = {1, 2};
  r.summary.platform = "WordPress";
  r.rules = {RuleRow{1, {"*"}, RuleType::disallow, "/admin/", 2, {}}, RuleRow{1, {"*"}, RuleType::allow, "/", 4, {}}};
  r.sitemaps = {SitemapRow{"https://www.example.test/s.xml", 5, true, {"Not found.", "Moved."}}};
  // The warning's "|" is escaped and its line feed becomes a space in the table; the info issue
  // gets no row and is counted in "Plus 1 informational note".
  r.issues = {Issue{Level::warning, IssueKind::seo_trap, "seo.mergedScope", 3, "a | b\nc"},
              Issue{Level::info, IssueKind::lint, "lint.x", std::nullopt, "n"}};
  // The ai-training and ai-scraper crawlers get table rows and ScraperX also gets an "AI scraping"
  // line; search crawlers get only a line naming the non-allowed ones (Googlebot), and no group
  // renders as "none".
  r.crawlers = {crawler("GPTBot", "ai-training", "AI training", Verdict::blocked, "gptbot", true),
                crawler("Googlebot", "search", "Search engines", Verdict::partial, "*", false),
                crawler("CCBot", "ai-training", "AI training", Verdict::open, "*", false),
                crawler("Bingbot", "search", "Search engines", Verdict::open, "*", false),
                crawler("ScraperX", "ai-scraper", "AI scraping", Verdict::open, std::nullopt, false)};
  r.ai_status.callout.state = "ok";
  // Both findings share the admin category, so Recommended actions lists both paths; only the
  // medium one gets a table row, and the low one is folded into the "Plus 1 low-severity finding"
  // line.
  r.security = {SecurityFinding{"/admin/", 2, {"*"}, "admin", "medium", "Admin area path"},
                SecurityFinding{"/up/", 6, {"*"}, "admin", "low", "Uploads"}};
  return r;
}

// The text between "## {heading}\n\n" and the next section heading.
std::string section(const std::string& markdown, const std::string& heading) {
  const std::string start = "## " + heading + "\n\n";
  const std::size_t from = markdown.find(start);
  // A missing heading returns a marker text, so the later find fails with the whole report
  // printed.
  if (from == std::string::npos) return "(no section " + heading + ")";
  const std::size_t body = from + start.size();
  // The search looks for a blank line before the next heading, so the body excludes it; the last
  // section runs to the end of the text.
  const std::size_t end = markdown.find("\n\n## ", body);
  return markdown.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

TEST(MarkdownReport, WholeTextOfASmallReport) {
  const CompiledConfig config = small_config();
  EXPECT_EQ(report_markdown(small_report(), config, english()),
            "# robots.txt audit: www.example.test\n"
            "\n"
            "_Generated 2024-03-05 with korvex by [Vendor](https://tool.test)._\n"
            "\n"
            "## At a glance\n"
            "\n"
            "- **Source:** <https://www.Example.test/robots.txt> (HTTP 200, 1.5 KiB, fetched directly)\n"
            "- **Rules:** 2 in 1 group, 1 sitemap\n"
            "- **Default policy** for crawlers without their own group: Restricted (1 disallow, 1 allow)\n"
            "- **Issues:** 0 errors, 1 warnings, 1 notes\n"
            "- **Security:** 2 sensitive-looking paths exposed\n"
            "- **AI training crawlers blocked:** 1 of 2\n"
            "- **Platform detected:** WordPress\n"
            "\n"
            "## Recommended actions\n"
            "\n"
            "1. Admin area: Lock it. Paths: `/admin/`, `/up/`.\n"
            "\n"
            "## AI and search crawler access\n"
            "\n"
            "| Crawler | Type | Access | Group used |\n"
            "| --- | --- | --- | --- |\n"
            "| GPTBot | AI training | Blocked | `gptbot` |\n"
            "| CCBot | AI training | Allowed | `*` |\n"
            "| ScraperX | AI scraping | Allowed | none |\n"
            "\n"
            "**Search engines:** restricted: Googlebot.\n"
            "\n"
            "**AI scraping:** all allowed.\n"
            "\n"
            "## Issues to fix\n"
            "\n"
            "| Where | Level | Kind | Issue |\n"
            "| --- | --- | --- | --- |\n"
            "| line 3 | Warning | SEO trap | a \\| b c |\n"
            "\n"
            "Plus 1 informational note, listed in the full report.\n"
            "\n"
            "## Security exposure\n"
            "\n"
            "Disallow lines are public and are routinely scanned for reconnaissance. robots.txt is not access "
            "control; anything below needs authentication, removal from the web root, or a noindex header instead.\n"
            "\n"
            "| Where | Rule | Category | Severity | Why it matters |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| line 2 | `Disallow: /admin/` | Admin area | medium | Admin area path |\n"
            "\n"
            "Plus 1 low-severity finding (uploads, user data) in the full report.\n"
            "\n"
            "## What the file reveals\n"
            "\n"
            "Nothing notable. The file reveals little beyond its rules.\n"
            "\n"
            "## Sitemaps\n"
            "\n"
            "- <https://www.example.test/s.xml> \u2014 Not found. Moved.\n");
}

TEST(MarkdownReport, SectionForms) {
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    std::string heading;  // "" for the title line
    std::string expected;
  } cases[] = {
      {"no address: pasted title", [](Report& r) { r.source.final_url.reset(); r.source.site_url.reset(); }, "",
       "# robots.txt audit: pasted robots.txt"},
      {"final address that does not parse", [](Report& r) { r.source.final_url = "not a url"; }, "",
       "# robots.txt audit: pasted robots.txt"},
      {"site address when there is no final one", [](Report& r) { r.source.final_url.reset(); }, "",
       "# robots.txt audit: other.test"},
      {"2 KiB", [](Report& r) { r.source.bytes = 2048; r.source.fetched_via = "proxy"; }, "At a glance",
       "- **Source:** <https://www.Example.test/robots.txt> (HTTP 200, 2 KiB, fetched through the proxy)"},
      {"example file", [](Report& r) { r.source.http_status.reset(); r.source.final_url.reset(); r.source.fetched_via = "example"; },
       "At a glance", "- **Source:** robots.txt (example file)"},
      {"proxy without status is pasted", [](Report& r) { r.source.http_status.reset(); r.source.fetched_via = "proxy"; },
       "At a glance", "- **Source:** <https://www.Example.test/robots.txt> (pasted text)"},
      {"no star group", [](Report& r) { r.summary.default_policy.has_star_group = false; }, "At a glance",
       "- **Default policy** for crawlers without their own group: No `*` group, so everything is allowed"},
      {"no platform, zero counts",
       [](Report& r) {
         // A zeroed summary drops the platform line and shows plural forms at zero ("0 groups", "0
         // sitemaps").
         r.summary = ReportSummary{};
         r.summary.default_policy.has_star_group = true;
         r.security.clear();
       },
       "At a glance",
       "- **Rules:** 0 in 0 groups, 0 sitemaps\n"
       "- **Default policy** for crawlers without their own group: Allowed (0 disallow, 0 allow)\n"
       "- **Issues:** 0 errors, 0 warnings, 0 notes\n"
       "- **Security:** 0 sensitive-looking paths exposed\n"
       "- **AI training crawlers blocked:** 0 of 0"},
      // One path in several groups is one path exposed; the JSON keeps a
      // finding per group.
      {"a path of several groups counted once",
       [](Report& r) {
         r.security.push_back(SecurityFinding{"/admin/", 9, {"b"}, "admin", "medium", "Admin area path"});
         r.security.push_back(SecurityFinding{"/admin/", 12, {"c"}, "admin", "medium", "Admin area path"});
         // The summary says 4, yet the line shows 2, because the count is taken from distinct
         // finding paths, not from security_findings.
         r.summary.security_findings = 4;
       },
       "At a glance", "- **Security:** 2 sensitive-looking paths exposed\n"},
      {"no AI crawler: blank separator first",
       [](Report& r) { r.crawlers.erase(r.crawlers.begin()); r.crawlers.erase(r.crawlers.begin() + 1);
                       // After GPTBot is erased, begin+1 is CCBot and pop_back removes ScraperX,
                       // which leaves Googlebot and Bingbot, no AI crawler, and no table before
                       // the search line.
                       r.crawlers.pop_back(); },
       "AI and search crawler access", "\n\n**Search engines:** restricted: Googlebot."},
      {"blocked and restricted in one category",
       [](Report& r) { r.crawlers[3].verdict = Verdict::blocked; }, "AI and search crawler access",
       "**Search engines:** blocked: Bingbot; restricted: Googlebot."},
      {"only notes", [](Report& r) { r.issues = {r.issues[1], r.issues[1]}; }, "Issues to fix",
       "No errors or warnings. 2 informational notes in the full report."},
      {"one note", [](Report& r) { r.issues = {r.issues[1]}; }, "Issues to fix",
       "No errors or warnings. 1 informational note in the full report."},
      {"no issues", [](Report& r) { r.issues.clear(); }, "Issues to fix", "No errors or warnings."},
      {"finding of a category the configuration lacks, info severity",
       [](Report& r) { r.security = {SecurityFinding{"/wp-admin/", 4, {}, "cms", "info", "Default"}}; },
       "Security exposure",
       "Disallow lines are public and are routinely scanned for reconnaissance. robots.txt is not access control; "
       "anything below needs authentication, removal from the web root, or a noindex header instead.\n\n"
       "| Where | Rule | Category | Severity | Why it matters |\n| --- | --- | --- | --- | --- |\n"
       "| line 4 | `Disallow: /wp-admin/` | cms | note | Default |"},
      {"only low findings", [](Report& r) { r.security.erase(r.security.begin()); }, "Security exposure",
       "Disallow lines are public and are routinely scanned for reconnaissance. robots.txt is not access control; "
       "anything below needs authentication, removal from the web root, or a noindex header instead.\n\n"
       "Plus 1 low-severity finding (uploads, user data) in the full report."},
      {"no findings", [](Report& r) { r.security.clear(); }, "Security exposure",
       "No Disallow rule points at a commonly sensitive location."},
      {"no sitemaps", [](Report& r) { r.sitemaps.clear(); }, "Sitemaps",
       "No Sitemap line. Optional, but it helps crawlers discover URLs.\n"},
  };
  const CompiledConfig config = small_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh report, so no change leaks into the next one.
    Report r = small_report();
    c.change(r);
    const std::string md = report_markdown(r, config, english());
    if (c.heading.empty()) {
      EXPECT_EQ(md.substr(0, md.find('\n')), c.expected);
    } else {
      EXPECT_NE(section(md, c.heading).find(c.expected), std::string::npos) << md;
    }
    // Whatever the form, the text ends with exactly one line feed.
    EXPECT_TRUE(md.ends_with("\n") && !md.ends_with("\n\n"));
  }
}

TEST(MarkdownReport, EmptyCrawlerBodyLeavesThreeBlankLines) {
  Report r = small_report();
  r.crawlers.clear();
  const std::string md = report_markdown(r, small_config(), english());
  // With no crawlers at all the section body is empty, so the heading's blank line and the
  // separator before the next heading leave four line feeds in a row.
  EXPECT_NE(md.find("## AI and search crawler access\n\n\n\n## Issues to fix"), std::string::npos);
}

TEST(MarkdownReport, ReportHost) {
  const struct {
    std::optional<std::string> final_url;
    std::optional<std::string> site_url;
    std::optional<std::string> host;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"https://A.Test:8080/robots.txt", "https://b.test/", "a.test"},
      {std::nullopt, "http://user:pw@B.test/x", "b.test"},
      {"bad", "https://b.test/", std::nullopt},
      {std::nullopt, "https://b\u00fccher.test/", "xn--bcher-kva.test"},
      {std::nullopt, "http://[::1]:80/", "[::1]"},
      {std::nullopt, "mailto:a@b.test", std::nullopt},
      {std::nullopt, "file:///etc/robots.txt", std::nullopt},
  };
  // final_url wins over site_url, and a final_url that does not parse gives no host rather than
  // falling back; ports and user info are dropped, the host is lowercased, IDN hosts become
  // punycode, IPv6 keeps its brackets, and non-HTTP schemes give none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_url.value_or("-") + " " + c.site_url.value_or("-"));
    Report r;
    r.source.final_url = c.final_url;
    r.source.site_url = c.site_url;
    EXPECT_EQ(report_host(r), c.host);
  }
}

TEST(MarkdownReport, PluralFormsFollowTheLanguage) {
  // In French 0 takes the form "one"; in English it takes "other".
  const Locale french = locale_from_json("fr", R"({"md.sensitivePaths": {"one": "{n} chemin", "other": "{n} chemins"},
                                                  "md.glance.security": "Securite : {paths}"})").value();
  Report r = small_report();
  // The findings are kept so they can be put back for the plural case.
  const std::vector<SecurityFinding> findings = r.security;
  r.security.clear();
  // The list and the summary count are changed together so the two stay consistent.
  r.summary.security_findings = 0;
  // 0 takes the French "one" form, "0 chemin".
  EXPECT_NE(report_markdown(r, small_config(), french).find("- Securite : 0 chemin\n"), std::string::npos);
  r.security = findings;
  r.summary.security_findings = 2;
  EXPECT_NE(report_markdown(r, small_config(), french).find("- Securite : 2 chemins\n"), std::string::npos);
  EXPECT_NE(report_markdown(r, small_config(), english()).find("**Security:** 2 sensitive-looking paths"),
            std::string::npos);
}

TEST(MarkdownReport, ReconLines) {
  Report r;
  Recon& rc = r.recon;
  // The primary platform is shown with its confidence and is not repeated under "Also detected",
  // so only Next.js appears there.
  rc.stack.primary = PrimaryPlatform{"WordPress", "cms", "high"};
  rc.stack.detections = {Detection{"WordPress", "cms", "high", 9, {}}, Detection{"Next.js", "framework", "low", 2, {}}};
  // Generator names are joined as given; the backtick in "Rank`Math" is not escaped.
  rc.generators = {GeneratorFinding{"Yoast", std::nullopt, 1, "c"}, GeneratorFinding{"Rank`Math", std::nullopt, 2, "c"}};
  rc.tech = {"PHP", "ASP.NET"};
  // A bucket name is shown in backticks when present; CloudFront has none and shows its name
  // alone.
  rc.cloud = {CloudFinding{"AWS S3", "storage", "b.test", "bkt", "u", 3, "rule", "r"},
              CloudFinding{"CloudFront", "cdn", "d.test", std::nullopt, "u", 4, "rule", "r"}};
  // A subdomain host goes in the non-production line, an external one in "Other hosts mentioned".
  rc.hosts.hosts = {HostFinding{"dev.a.test", "subdomain", "dev", {}}, HostFinding{"x.test", "external", std::nullopt, {}}};
  rc.hosts.paths = {EnvPath{"/staging/", 5, "staging"}};
  rc.api = {ApiFinding{"/api/v2/", 6, "gateway", "v2"}};
  rc.data.feeds = {DataFinding{"/feed/", 7, "Feed"}};
  rc.data.portals = {DataFinding{"/partners/", 8, "Portal"}};
  rc.data.search.paths = {PathLine{"/search", 9}};
  rc.data.search.params = {SearchParam{"q", "search", {9}}};
  // Only the high-risk "sql" entry reaches the file-type line; the low "php" entry does not.
  rc.extensions = {ExtensionFinding{"sql", "backup", "SQL dump", "high", std::nullopt, 1, {}},
                   ExtensionFinding{"php", "code", "PHP", "low", std::nullopt, 1, {}}};
  // Email findings are counted and listed one per finding, duplicates included; vendors are listed
  // once each; the date is counted without its value; the url and the date values do not appear.
  rc.comments = {CommentFinding{"email", "a@a.test", 1, "", std::nullopt}, CommentFinding{"email", "a@a.test", 2, "", std::nullopt},
                 CommentFinding{"person", "Ann", 1, "", std::nullopt}, CommentFinding{"ticket", "JIRA-1", 1, "", std::nullopt},
                 CommentFinding{"date", "2024-01-01", 1, "", std::nullopt}, CommentFinding{"ip", "10.0.0.1", 1, "", std::nullopt},
                 CommentFinding{"url", "https://a.test/", 1, "", std::nullopt},
                 CommentFinding{"vendor", "Yoast", 1, "", std::nullopt}, CommentFinding{"vendor", "Yoast", 3, "", std::nullopt},
                 CommentFinding{"vendor", "Akamai", 4, "", std::nullopt}, CommentFinding{"note", "launch", 4, "", std::nullopt}};
  EXPECT_EQ(recon_markdown(english(), r),
            "- **Platform:** WordPress (high confidence)\n"
            "- Written by Yoast, Rank`Math. Change the file where that tool is configured; editing it by hand is "
            "overwritten on the next save.\n"
            "- **Also detected:** Next.js (Front-end framework)\n"
            "- **Server-side technology:** PHP, ASP.NET\n"
            "- **Cloud storage and CDNs:** AWS S3 (`bkt`), CloudFront\n"
            "- **Non-production or internal hosts:** `dev.a.test`\n"
            "- **Other hosts mentioned:** `x.test`\n"
            "- **Paths that look like another environment or redesign:** `/staging/`\n"
            "- **API endpoints and docs:** `/api/v2/`\n"
            "- **Data feeds and exports:** `/feed/`\n"
            "- **Restricted portals:** `/partners/`\n"
            "- **Internal search:** `/search`\n"
            "- **High-risk file types referenced:** `.sql`\n"
            "- **In comments:** 2 email addresses (a@a.test, a@a.test); 1 name (Ann); 1 ticket reference (JIRA-1); "
            "1 IP address (10.0.0.1); 1 date; vendors (Yoast, Akamai); intent notes (launch)");

  // Without a primary platform every detection is listed.
  rc = Recon{};
  // A low-confidence detection with no primary platform is still listed, with its category label
  // "CMS".
  rc.stack.detections = {Detection{"WordPress", "cms", "low", 1, {}}};
  EXPECT_EQ(recon_markdown(english(), r), "- **Also detected:** WordPress (CMS)");
  rc = Recon{};
  // An empty recon gives the same sentence the full report shows under "What the file reveals".
  EXPECT_EQ(recon_markdown(english(), r), "Nothing notable. The file reveals little beyond its rules.");
}

TEST(MarkdownReport, LabelsAndLocations) {
  EXPECT_EQ(location_text(english(), 7), "line 7");
  // No line number reads as "file".
  EXPECT_EQ(location_text(english(), std::nullopt), "file");
  EXPECT_EQ(verdict_label(english(), Verdict::open), "Allowed");
  EXPECT_EQ(verdict_label(english(), Verdict::partial), "Restricted");
  EXPECT_EQ(verdict_label(english(), Verdict::blocked), "Blocked");
}

}  // namespace
}  // namespace korvex
