// The spreadsheet tabs: every tab's cells, the source row, and the recon rows
// of each kind of finding.

#include "export/tabs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/support/fixtures.h"

namespace korvex {
namespace {

using namespace recon;
using testing::english;
using Row = std::vector<std::string>;

// One known category. A Security recon row whose category is "admin" shows the label "Admin area",
// while a category not listed here, such as "vendor-x", shows its key as it stands.
const std::vector<SecurityCategory> kCategories = {SecurityCategory{"admin", "Admin area", "Lock it."}};

// Every tab is built with the same categories and the English locale, so every expected cell below
// is English text.
Tabs tabs_of(const Report& r) { return build_tabs(r, kCategories, english()); }

// With nothing but fetched_via set, all four headers still appear and the sitemaps tab still opens
// with the robots.txt source row. With no HTTP status, the Status cell shows the fetch method
// ("pasted"), and the Notes cell reads "fetched via pasted".
TEST(SpreadsheetTabs, EmptyPastedReport) {
  Report r;
  r.source.fetched_via = "pasted";
  const Tabs tabs = tabs_of(r);
  EXPECT_EQ(tabs.rules.header, (Row{"User-agents", "Group", "Rule type", "Path", "Line", "Notes"}));
  EXPECT_TRUE(tabs.rules.rows.empty());
  EXPECT_EQ(tabs.sitemaps.header, (Row{"Kind", "URL", "Line", "Status", "Content type", "Notes"}));
  EXPECT_EQ(tabs.sitemaps.rows, (std::vector<Row>{{"robots.txt", "", "", "pasted", "", "fetched via pasted"}}));
  EXPECT_EQ(tabs.issues.header, (Row{"Level", "Kind", "Line", "Message"}));
  EXPECT_TRUE(tabs.issues.rows.empty());
  EXPECT_EQ(tabs.recon.header, (Row{"Category", "Item", "Detail", "Line", "Notes"}));
  EXPECT_TRUE(tabs.recon.rows.empty());
}

// Each case checks only the first sitemaps row. In the first case the URL cell shows the third
// address although the first two are set. In the last case only the first address is set, and that
// one is shown. Redirects are written as "<status> → <target>": a redirect without a status leaves
// the status empty. The two flags add "redirect limit reached" and "body truncated at 512 KiB".
TEST(SpreadsheetTabs, SourceRow) {
  const struct {
    const char* name;
    ReportSource source;
    Row row;
  } cases[] = {
      {"fetched with two redirects",
       ReportSource{"https://a.test/", "https://a.test/robots.txt", "https://www.a.test/robots.txt", "cli", 200,
                    "text/plain", 10, false,
                    {Redirect{"https://a.test/robots.txt", 301, "https://b.test/robots.txt"},
                     Redirect{"https://b.test/robots.txt", 302, "https://www.a.test/robots.txt"}},
                    false},
       {"robots.txt", "https://www.a.test/robots.txt", "", "HTTP 200", "text/plain",
        "fetched via cli; redirects: 301 \u2192 https://b.test/robots.txt ; 302 \u2192 https://www.a.test/robots.txt"}},
      {"redirect without status, limit, truncated",
       ReportSource{std::nullopt, std::nullopt, std::nullopt, "cli", 404, std::nullopt, 0, true,
                    {Redirect{"x", std::nullopt, "y"}}, true},
       {"robots.txt", "", "", "HTTP 404", "",
        "fetched via cli; redirects:  \u2192 y; redirect limit reached; body truncated at 512 KiB"}},
      {"example", ReportSource{"https://a.test/", std::nullopt, std::nullopt, "example", std::nullopt, std::nullopt, 0, false, {}, false},
       {"robots.txt", "https://a.test/", "", "example", "", "fetched via example"}},
  };
  // SCOPED_TRACE tags any failure with the case name, since all three cases share one EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    r.source = c.source;
    EXPECT_EQ(tabs_of(r).sitemaps.rows.front(), c.row);
  }
}

// User-agents are joined by ", ", notes by "; ", and the group and line numbers are written as
// decimal text. Sitemap rows start at index 1 because index 0 is always the source row. The
// sitemap flag becomes "valid URL" or "invalid URL", Level::info shows as "note", and an issue
// without a line leaves the Line cell empty.
TEST(SpreadsheetTabs, RulesSitemapsAndIssues) {
  Report r;
  r.rules = {RuleRow{2, {"Googlebot", "Bingbot"}, RuleType::disallow, "/a", 4, {"n1", "n2"}},
             RuleRow{3, {"*"}, RuleType::allow, "/b", 7, {}}};
  r.sitemaps = {SitemapRow{"/relative.xml", 9, false, {"bad"}}, SitemapRow{"https://a.test/s.xml", 10, true, {}}};
  r.issues = {Issue{Level::info, IssueKind::seo_trap, "x", 4, "m1"}, Issue{Level::error, IssueKind::fetch, "y", std::nullopt, "m2"}};
  const Tabs tabs = tabs_of(r);
  EXPECT_EQ(tabs.rules.rows, (std::vector<Row>{{"Googlebot, Bingbot", "2", "Disallow", "/a", "4", "n1; n2"},
                                               {"*", "3", "Allow", "/b", "7", ""}}));
  EXPECT_EQ(tabs.sitemaps.rows[1], (Row{"Sitemap", "/relative.xml", "9", "invalid URL", "", "bad"}));
  EXPECT_EQ(tabs.sitemaps.rows[2], (Row{"Sitemap", "https://a.test/s.xml", "10", "valid URL", "", ""}));
  EXPECT_EQ(tabs.issues.rows, (std::vector<Row>{{"note", "SEO trap", "4", "m1"}, {"error", "Fetch", "", "m2"}}));
}

// Rows follow the group order platform, generator, technology, cloud, host, environment path, API,
// feed, portal, search path, query parameter, file type, comment and security, with each group's
// findings kept in stored order.
TEST(SpreadsheetTabs, ReconRowsInGroupOrder) {
  Report r;
  Recon& rc = r.recon;
  // The kind "cms" becomes "CMS". The kind "other" has no English entry, so its key
  // "recon.cms.kind.other" comes through as text. The Line cell takes the first evidence's line
  // (3, not 1), and Notes joins every evidence text with "; ".
  rc.stack.detections = {Detection{"WordPress", "cms", "high", 9, {Evidence{3, "Disallow: /wp-admin/"}, Evidence{1, "# wp"}}},
                         Detection{"Odd", "other", "low", 1, {}}};
  // The detail is fixed advice, and the generator's URL appears nowhere in the row.
  rc.generators = {GeneratorFinding{"Yoast", "https://y.test", 1, "# Yoast"}};
  rc.tech = {"PHP"};
  // "storage" expands to "Object storage" and the bucket id is appended only when present. The
  // CloudFront finding has none, so its detail is just "CDN". The host goes to Notes.
  rc.cloud = {CloudFinding{"AWS S3", "storage", "b.s3.test", "bkt", "u", 2, "rule", "r"},
              CloudFinding{"CloudFront", "cdn", "d.test", std::nullopt, "u", 3, "rule", "r"}};
  // A subdomain with label "dev" reads "same domain, dev". The line comes from the first source,
  // and Notes lists every source as "<kind> line <n>". The IP host has no sources, so its line and
  // notes are empty.
  rc.hosts.hosts = {HostFinding{"dev.a.test", "subdomain", "dev", {HostSource{4, "comment", "t"}, HostSource{6, "Sitemap", "t"}}},
                    HostFinding{"10.0.0.1", "ip", std::nullopt, {}}};
  rc.hosts.paths = {EnvPath{"/staging/", 5, "staging"}};
  // The "gateway" kind expands to its label with the version after a comma. Without a version,
  // "graphql" is just "GraphQL".
  rc.api = {ApiFinding{"/api/v2/", 6, "gateway", "v2"}, ApiFinding{"/graphql", 7, "graphql", std::nullopt}};
  rc.data.feeds = {DataFinding{"/feed/", 8, "Feed label"}};
  rc.data.portals = {DataFinding{"/partners/", 9, "Portal label"}};
  rc.data.search.paths = {PathLine{"/search", 10}};
  // The Line cell is the first listed line, and Notes is "lines " followed by all lines joined by
  // ", ". An empty list gives an empty Line and the bare prefix "lines ".
  rc.data.search.params = {SearchParam{"q", "search", {10, 12}}, SearchParam{"f", "filter", {}}};
  // The item gains a leading dot, the risk is appended in parentheses, and Notes starts with a
  // pluralised count ("3 rules", "1 rule") followed by each path. The line comes from the first
  // path.
  rc.extensions = {ExtensionFinding{"php", "code", "PHP script", "low", "PHP", 3, {PathLine{"/a.php", 11}, PathLine{"/b.php", 12}}},
                   ExtensionFinding{"sql", "backup", "SQL dump", "high", std::nullopt, 1, {}}};
  // The comment kind expands ("ip" to "IP addresses"), an optional remark follows after a comma,
  // and the comment's text goes to Notes.
  rc.comments = {CommentFinding{"ip", "10.0.0.1", 13, "ip 10.0.0.1", "private range"},
                 CommentFinding{"email", "a@a.test", 14, "mail a@a.test", std::nullopt}};
  // The item is prefixed with "Disallow: ". Detail shows the category label from kCategories when
  // the key is listed, otherwise the raw key, followed by the severity.
  r.security = {SecurityFinding{"/admin/", 15, {"*"}, "admin", "medium", "Admin area path"},
                SecurityFinding{"/x/", 16, {"*"}, "vendor-x", "low", "why"}};
  EXPECT_EQ(tabs_of(r).recon.rows,
            (std::vector<Row>{
                {"Platform", "WordPress", "CMS, high confidence", "3", "Disallow: /wp-admin/; # wp"},
                {"Platform", "Odd", "recon.cms.kind.other, low confidence", "", ""},
                {"Generator", "Yoast",
                 "The file was generated. Change it where the tool is configured, not by hand, or the next save "
                 "overwrites it.",
                 "1", "# Yoast"},
                {"Server technology", "PHP", "from file extensions", "", ""},
                {"Cloud", "AWS S3", "Object storage, bucket/id bkt", "2", "b.s3.test"},
                {"Cloud", "CloudFront", "CDN", "3", "d.test"},
                {"Host", "dev.a.test", "same domain, dev", "4", "comment line 4; Sitemap line 6"},
                {"Host", "10.0.0.1", "IP address", "", ""},
                {"Environment path", "/staging/", "staging", "5", ""},
                {"API", "/api/v2/", "API gateways & endpoints, v2", "6", ""},
                {"API", "/graphql", "GraphQL", "7", ""},
                {"Data feed", "/feed/", "Feed label", "8", ""},
                {"Portal", "/partners/", "Portal label", "9", ""},
                {"Search path", "/search", "internal search", "10", ""},
                {"Query parameter", "q", "search", "10", "lines 10, 12"},
                {"Query parameter", "f", "filter", "", "lines "},
                {"File type", ".php", "PHP script (low risk)", "11", "3 rules; /a.php; /b.php"},
                {"File type", ".sql", "SQL dump (high risk)", "", "1 rule"},
                {"Comment", "10.0.0.1", "IP addresses, private range", "13", "ip 10.0.0.1"},
                {"Comment", "a@a.test", "Email addresses", "14", "mail a@a.test"},
                {"Security", "Disallow: /admin/", "Admin area, medium severity", "15", "Admin area path"},
                {"Security", "Disallow: /x/", "vendor-x, low severity", "16", "why"},
            }));
}

// find_tab matches only exact keys, so a capitalised key, "all", an empty key and a trailing space
// all give nullptr. tab_label_pairs keeps the order of kTabKeys. In translate_row, "line" becomes
// "Line", while a key with no entry comes back with a "csv." prefix.
TEST(SpreadsheetTabs, FindTabAndLabels) {
  const Tabs tabs = tabs_of(Report{});
  EXPECT_EQ(find_tab(tabs, "rules"), &tabs.rules);
  EXPECT_EQ(find_tab(tabs, "recon"), &tabs.recon);
  for (const char* key : {"Rules", "all", "", "rules "}) EXPECT_EQ(find_tab(tabs, key), nullptr) << key;
  EXPECT_EQ(tab_label_pairs(kTabKeys, english()),
            (std::vector<std::pair<std::string, std::string>>{
                {"rules", "Rules"}, {"sitemaps", "Sitemaps & HTTP"}, {"issues", "Warnings & traps"}, {"recon", "Recon & leaks"}}));
  const std::string_view keys[] = {"line", "nothing.here"};
  EXPECT_EQ(translate_row(keys, english()), (Row{"Line", "csv.nothing.here"}));
}

}  // namespace
}  // namespace korvex
