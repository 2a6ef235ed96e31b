// The report as a projection of the audited document: header, source,
// group, rule and sitemap tables with their notes, directives, the counts of
// the summary and the default policy. Runs the real pipeline over small files.

#include "analysis/build_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "analysis/engine.h"

namespace korvex {
namespace {

// Runs the whole engine over the text. An error result is reported through ADD_FAILURE with its
// message, so the test carries on instead of stopping, and the analysis is then moved out of the
// result.
Analysis audit(std::string_view text, Options options = {}) {
  auto analysis = analyse(text, std::move(options));
  if (!analysis) ADD_FAILURE() << analysis.error();
  return std::move(analysis.value());
}

// Hands the TOML text to the engine as its configuration and leaves every other option at its
// default, so a test can switch checks off or change rule levels.
Analysis audit_with(std::string_view text, std::string toml) {
  Options options;
  options.config = std::move(toml);
  return audit(text, std::move(options));
}

// Returns the first issue with that id, or nullptr. Tests can therefore assert presence with
// ASSERT_TRUE and absence with EXPECT_FALSE.
const Issue* find_issue(const Report& report, std::string_view id) {
  auto it = std::find_if(report.issues.begin(), report.issues.end(), [&](const Issue& i) { return i.id == id; });
  return it == report.issues.end() ? nullptr : &*it;
}

// Returns the first row whose line matches. It throws instead of returning null, so a missing row
// fails the test with the line number in the message.
const RuleRow& row_on(const Report& report, std::uint32_t line) {
  auto it = std::find_if(report.rules.begin(), report.rules.end(), [&](const RuleRow& r) { return r.line == line; });
  if (it == report.rules.end()) throw std::runtime_error("no rule row on line " + std::to_string(line));
  return *it;
}

// With no text and default options, every optional source field is unset and every table is empty.
// The default policy is open. The tool fields still come from the loaded configuration, and the
// crawler table still lists the whole configured catalogue.
TEST(BuildReport, EmptyFileWithoutOptions) {
  const Analysis a = audit("");
  const Report& r = a.report;
  EXPECT_EQ(r.schema, "schema/report.schema.json");
  EXPECT_EQ(r.schema_version, "1.3.0");
  // No now option was given, and the report still carries this fixed timestamp, not the current
  // time.
  EXPECT_EQ(r.generated_at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.tool.version, "2.2.0");
  EXPECT_EQ(r.tool.name, a.config->config.tool.name);
  EXPECT_EQ(r.tool.vendor, a.config->config.tool.vendor);
  EXPECT_EQ(r.tool.url, a.config->config.tool.url);

  // Neither a site address nor a fetch was passed, so the source is marked as pasted.
  EXPECT_EQ(r.source.fetched_via, "pasted");
  EXPECT_FALSE(r.source.site_url);
  EXPECT_FALSE(r.source.robots_url);
  EXPECT_FALSE(r.source.final_url);
  EXPECT_FALSE(r.source.http_status);
  EXPECT_FALSE(r.source.content_type);
  EXPECT_EQ(r.source.bytes, 0u);
  EXPECT_FALSE(r.source.truncated);
  EXPECT_TRUE(r.source.redirects.empty());
  EXPECT_FALSE(r.source.redirect_limit);

  EXPECT_TRUE(r.groups.empty());
  EXPECT_TRUE(r.rules.empty());
  EXPECT_TRUE(r.sitemaps.empty());
  EXPECT_FALSE(r.directives.host);
  EXPECT_TRUE(r.directives.clean_params.empty());
  EXPECT_EQ(r.summary.groups, 0u);
  EXPECT_EQ(r.summary.rules, 0u);
  EXPECT_EQ(r.summary.sitemaps, 0u);
  EXPECT_EQ(r.summary.security_findings, 0u);
  EXPECT_EQ(r.summary.recon_findings, 0u);
  EXPECT_FALSE(r.summary.default_policy.has_star_group);
  EXPECT_EQ(r.summary.default_policy.verdict, Verdict::open);
  EXPECT_EQ(r.summary.default_policy.allow_rules, 0u);
  EXPECT_EQ(r.summary.default_policy.disallow_rules, 0u);
  EXPECT_FALSE(r.summary.platform);
  // One row per configured crawler, even though there are no groups to judge them by.
  EXPECT_EQ(r.crawlers.size(), a.config->config.crawlers.list.size());
  EXPECT_EQ(r.raw, "");
}

TEST(BuildReport, GroupsKeepEveryAgentValueButOnlyNonEmptyTokens) {
  const Analysis a = audit(
      "User-agent: *\n"
      "User-agent: Googlebot/2.1\n"
      "User-agent: ???\n"
      "Crawl-delay: 5\n"
      "Disallow: /a\n"
      "Allow: /a/b\n"
      "\n"
      "User-agent: Bingbot\n"
      "Disallow: /c\n");
  const Report& r = a.report;
  ASSERT_EQ(r.groups.size(), 2u);
  const GroupReport& g1 = r.groups[0];
  EXPECT_EQ(g1.index, 1u);
  // Values are kept exactly as written, including the one that yields no token.
  EXPECT_EQ(g1.user_agents, (std::vector<std::string>{"*", "Googlebot/2.1", "???"}));
  EXPECT_EQ(g1.tokens, (std::vector<std::string>{"*", "googlebot"}));
  EXPECT_EQ(g1.start_line, 1u);
  EXPECT_EQ(g1.end_line, 6u);
  // The Crawl-delay between the agents and the rules still belongs to the first group.
  EXPECT_EQ(g1.crawl_delay, 5.0);
  ASSERT_EQ(g1.rules.size(), 2u);
  EXPECT_EQ(g1.rules[1].path, "/a/b");
  EXPECT_EQ(g1.rules[1].type, RuleType::allow);
  EXPECT_EQ(r.groups[1].index, 2u);
  EXPECT_FALSE(r.groups[1].crawl_delay);

  // One row per rule, group by group, each carrying its group's agents.
  ASSERT_EQ(r.rules.size(), 3u);
  // Group numbers in rule rows are 1-based and match GroupReport::index.
  EXPECT_EQ(r.rules[0].group, 1u);
  EXPECT_EQ(r.rules[0].user_agents, g1.user_agents);
  EXPECT_EQ(r.rules[1].line, 6u);
  EXPECT_EQ(r.rules[2].group, 2u);
  EXPECT_EQ(r.rules[2].user_agents, std::vector<std::string>{"Bingbot"});
  EXPECT_EQ(r.summary.groups, 2u);
  EXPECT_EQ(r.summary.rules, 3u);
}

constexpr std::string_view kNotesFile =
    "User-agent: *\n"
    "Disallow: /ok\n"
    "Disallow: private\n"
    "Disallow:\n"
    "Sitemap: /sitemap.xml\n"
    "Sitemap: https://www.acme-shop.de/sitemap.xml\n";

// Only the parser's issues, so each line's notes are known exactly.
constexpr std::string_view kParserOnly = "[checks]\nseo_traps = false\nsitemaps = false\n";

// Notes are built from the issue list after the configuration has disabled or re-levelled issues.
// Changing the configuration therefore changes the notes in the same way it changes the list.
TEST(BuildReport, NotesFollowTheFilteredIssuesOfTheirLine) {
  const Analysis plain = audit_with(kNotesFile, std::string(kParserOnly));
  const Issue* no_slash = find_issue(plain.report, "parser.pathNoSlash");
  const Issue* bad_sitemap = find_issue(plain.report, "parser.sitemapInvalid");
  // Both findings are needed for the rest of the test, so it stops here if either is missing.
  ASSERT_TRUE(no_slash && bad_sitemap);
  ASSERT_EQ(no_slash->line, 3u);

  // The row of the rule on the issue's line carries the message; its neighbour does not.
  EXPECT_EQ(row_on(plain.report, 3).notes, std::vector<std::string>{no_slash->message});
  EXPECT_TRUE(row_on(plain.report, 2).notes.empty());
  // An empty Disallow still has its row.
  EXPECT_EQ(row_on(plain.report, 4).path, "");
  ASSERT_EQ(plain.report.sitemaps.size(), 2u);
  // The invalid relative address carries its note and is marked invalid. The absolute one on the
  // next line carries neither.
  EXPECT_EQ(plain.report.sitemaps[0].notes, std::vector<std::string>{bad_sitemap->message});
  EXPECT_FALSE(plain.report.sitemaps[0].valid);
  EXPECT_TRUE(plain.report.sitemaps[1].notes.empty());
  EXPECT_TRUE(plain.report.sitemaps[1].valid);

  // Disabled: the issue and its note go.
  const Analysis disabled = audit_with(kNotesFile, std::string(kParserOnly) + "[rules]\ndisabled = [\"parser.pathNoSlash\"]\n");
  EXPECT_FALSE(find_issue(disabled.report, "parser.pathNoSlash"));
  EXPECT_TRUE(row_on(disabled.report, 3).notes.empty());
  EXPECT_EQ(disabled.report.issues.size(), plain.report.issues.size() - 1);

  // Re-levelled: the counts move, the note's text stays.
  const Analysis relevelled = audit_with(kNotesFile, std::string(kParserOnly) + "[rules.levels]\n\"parser.pathNoSlash\" = \"info\"\n");
  const Issue* moved = find_issue(relevelled.report, "parser.pathNoSlash");
  ASSERT_TRUE(moved);
  // Guards the premise. If the default level were already info, the count comparisons below would
  // prove nothing.
  ASSERT_NE(no_slash->level, Level::info);
  EXPECT_EQ(moved->level, Level::info);
  EXPECT_EQ(moved->message, no_slash->message);
  EXPECT_EQ(row_on(relevelled.report, 3).notes, std::vector<std::string>{no_slash->message});
  // Notes gain one, and errors plus warnings lose one, so the total is unchanged.
  EXPECT_EQ(relevelled.report.summary.issues.notes, plain.report.summary.issues.notes + 1);
  EXPECT_EQ(relevelled.report.summary.issues.errors + relevelled.report.summary.issues.warnings + 1,
            plain.report.summary.issues.errors + plain.report.summary.issues.warnings);
}

TEST(BuildReport, IssueCountsMatchTheIssueList) {
  const Analysis a = audit(kNotesFile);
  const IssueCounts& c = a.report.summary.issues;
  std::uint64_t e = 0, w = 0, n = 0;
  // Error and warning are tallied directly, and any other level counts as a note, the same split
  // the summary is expected to use.
  for (const Issue& i : a.report.issues) (i.level == Level::error ? e : i.level == Level::warning ? w : n)++;
  EXPECT_EQ(c.errors, e);
  EXPECT_EQ(c.warnings, w);
  EXPECT_EQ(c.notes, n);
  // More than one issue is required, so the comparisons cannot pass trivially on an empty or
  // single-entry list.
  EXPECT_GT(e + w + n, 1u);
  // The report's list is the document's final list.
  ASSERT_EQ(a.report.issues.size(), a.document.issues.size());
  for (std::size_t i = 0; i < a.report.issues.size(); ++i) EXPECT_EQ(a.report.issues[i].id, a.document.issues[i].id);
}

// What the report repeats of the document it reads from the document's own
// buffers: a large file must not be held once per table that shows it.
TEST(BuildReport, SharesTheDocumentsListsAndText) {
  const Analysis a = audit(
      "User-agent: a\nUser-agent: b\nDisallow: private\nAllow: /x\n\nUser-agent: *\nDisallow: /y/\n");
  const Report& r = a.report;
  // shares_with checks that the report's issue list uses the document's storage rather than a copy
  // of it.
  EXPECT_TRUE(r.issues.shares_with(a.document.issues));
  // Equal data pointers show that raw is a view of the analysis text, not a second buffer.
  EXPECT_EQ(r.raw.data(), a.text.data());
  ASSERT_EQ(r.groups.size(), 2u);
  ASSERT_EQ(r.rules.size(), 3u);
  for (const RuleRow& row : r.rules) {
    SCOPED_TRACE(row.line);
    // row.group is 1-based, hence the minus one when indexing groups and the document's groups.
    const GroupReport& group = r.groups[row.group - 1];
    EXPECT_TRUE(row.user_agents.shares_with(group.user_agents));
    EXPECT_TRUE(group.rules.shares_with(a.document.groups[row.group - 1].rules));
    const bool path_of_its_rule = std::any_of(group.rules.begin(), group.rules.end(), [&](const Rule& rule) {
      // Comparing data pointers, not contents, proves that the row's path points into its own
      // rule's string.
      return rule.line == row.line && rule.path.data() == row.path.data();
    });
    EXPECT_TRUE(path_of_its_rule);
    for (std::string_view note : row.notes) {
      // Each note must point into the message of some issue in the report, so notes hold no text
      // of their own.
      const bool of_an_issue = std::any_of(r.issues.begin(), r.issues.end(),
                                           [&](const Issue& i) { return i.message.data() == note.data(); });
      EXPECT_TRUE(of_an_issue) << note;
    }
  }
  EXPECT_FALSE(row_on(r, 3).notes.empty());
}

TEST(LineNotes, MessagesOfOneLineInListOrder) {
  const std::vector<Issue> issues = {
      {Level::error, IssueKind::syntax, "a", 3u, "first on 3"},
      {Level::info, IssueKind::fetch, "b", std::nullopt, "no line"},
      {Level::warning, IssueKind::seo_trap, "c", 5u, "on 5"},
      {Level::info, IssueKind::lint, "d", 3u, "second on 3"},
  };
  // The notes for a line are the messages of the issues on that line, in list order.
  const LineNotes notes(issues);
  EXPECT_EQ(notes.notes(3), (std::vector<std::string>{"first on 3", "second on 3"}));
  EXPECT_EQ(notes.notes(5), std::vector<std::string>{"on 5"});
  EXPECT_TRUE(notes.notes(0).empty());
  EXPECT_TRUE(notes.notes(4).empty());
}

TEST(BuildReport, DefaultPolicy) {
  struct Case {
    std::string name;
    std::string text;
    DefaultPolicy expected;
  };
  // Only rules in "*" groups are counted, and those of several "*" groups add up. An empty Allow
  // is not counted, which leaves that file open. A file with no "*" group is open whatever other
  // groups say.
  const std::vector<Case> cases = {
      {"no star group, another crawler's group", "User-agent: Googlebot\nDisallow: /\n", {false, Verdict::open, 0, 0}},
      {"star disallows everything", "User-agent: *\nDisallow: /\n", {true, Verdict::blocked, 0, 1}},
      {"star with part of the site", "User-agent: *\nDisallow: /a\nAllow: /a/b\nDisallow: /c\n",
       {true, Verdict::partial, 1, 2}},
      {"star group with only an empty Allow", "User-agent: *\nAllow:\n\nUser-agent: Googlebot\nDisallow: /x\n",
       {true, Verdict::open, 0, 0}},
      {"two star groups add up", "User-agent: *\nDisallow: /a\n\nUser-agent: *\nAllow: /b\n",
       {true, Verdict::partial, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefaultPolicy p = audit(c.text).report.summary.default_policy;
    EXPECT_EQ(p.has_star_group, c.expected.has_star_group);
    EXPECT_EQ(p.verdict, c.expected.verdict);
    EXPECT_EQ(p.allow_rules, c.expected.allow_rules);
    EXPECT_EQ(p.disallow_rules, c.expected.disallow_rules);
  }
}

TEST(BuildReport, SourceWithoutFetch) {
  // "é" is two bytes: the count is in bytes, not characters.
  const std::string text = "User-agent: *\nDisallow: /caf\xC3\xA9\n";
  Options options;
  options.site_url = "https://example.com";
  const Analysis with_site = audit(text, options);
  // A site address without a fetch marks the source as example and copies the address.
  EXPECT_EQ(with_site.report.source.fetched_via, "example");
  EXPECT_EQ(with_site.report.source.site_url, "https://example.com");
  EXPECT_EQ(with_site.report.source.bytes, text.size());
  // "User-agent: *\n" is 14 bytes and "Disallow: /café\n" is 17, giving 31 bytes against 30
  // characters.
  EXPECT_EQ(with_site.report.source.bytes, 31u);
  EXPECT_FALSE(with_site.report.source.http_status);

  EXPECT_EQ(audit(text).report.source.fetched_via, "pasted");
}

// Every source field comes from the fetch. The byte count is the fetched size, not the text
// length, and the redirect chain is copied whole, including a hop without a status.
TEST(BuildReport, SourceCopiesTheFetch) {
  Options options;
  FetchInfo fetch;
  fetch.source = "cli";
  fetch.robots_url = "http://example.com/robots.txt";
  fetch.final_url = "https://www.example.com/robots.txt";
  fetch.status = 200;
  fetch.content_type = "text/plain; charset=UTF-8";
  fetch.bytes = 1234;  // as fetched, not the length of the text
  fetch.truncated = true;
  fetch.redirects = {{"http://example.com/robots.txt", 301, "https://example.com/robots.txt"},
                     {"https://example.com/robots.txt", std::nullopt, "https://www.example.com/robots.txt"}};
  fetch.text = "User-agent: *\nDisallow:\n";
  options.fetch = fetch;
  const Analysis a = audit(fetch.text, options);
  const ReportSource& s = a.report.source;
  EXPECT_EQ(s.site_url, fetch.final_url);  // no siteUrl option: the fetch's final address
  EXPECT_EQ(s.robots_url, fetch.robots_url);
  EXPECT_EQ(s.final_url, fetch.final_url);
  EXPECT_EQ(s.fetched_via, "cli");
  EXPECT_EQ(s.http_status, 200);
  EXPECT_EQ(s.content_type, fetch.content_type);
  EXPECT_EQ(s.bytes, 1234u);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.redirects, fetch.redirects);
  EXPECT_FALSE(s.redirect_limit);

  // An explicit siteUrl option overrides the fetch's final address.
  options.site_url = "https://example.com";
  EXPECT_EQ(audit(fetch.text, options).report.source.site_url, "https://example.com");
}

TEST(BuildReport, Directives) {
  const Analysis a = audit(
      "User-agent: Yandex\n"
      "Disallow: /tmp\n"
      "Host: example.com\n"
      "Host: other.example.com\n"
      "Clean-param: ref&utm_source /articles/\n"
      "Clean-param: sid\n");
  // Only the first Host line is kept, with its line number 3. The second does not replace it.
  const Directives& d = a.report.directives;
  ASSERT_TRUE(d.host);
  EXPECT_EQ(d.host->value, "example.com");
  EXPECT_EQ(d.host->line, 3u);
  ASSERT_EQ(d.clean_params.size(), 2u);
  // Clean-param names are split on "&", and the path follows them.
  EXPECT_EQ(d.clean_params[0].params, (std::vector<std::string>{"ref", "utm_source"}));
  EXPECT_EQ(d.clean_params[0].path, "/articles/");
  EXPECT_EQ(d.clean_params[0].line, 5u);
  // A Clean-param without a path gets "/".
  EXPECT_EQ(d.clean_params[1].path, "/");
  // Validity is copied from the document, whatever the parser decided about a line with no path.
  EXPECT_EQ(d.clean_params[1].valid, a.document.clean_params[1].valid);
}

// Summary fields are read from the report's other sections, not counted a second time: the AI
// total and blocked count from the first AI group, security findings from the security list, and
// the platform from the primary detected stack.
TEST(BuildReport, SummaryReadsTheReconSecurityAndAiSections) {
  const Analysis a = audit(
      "User-agent: *\n"
      "Disallow: /\n"
      "Disallow: /wp-admin/\n"
      "Disallow: /wp-includes/\n"
      "Disallow: /backup/\n"
      "Allow: /wp-admin/admin-ajax.php\n");
  const Report& r = a.report;
  ASSERT_FALSE(r.ai_status.groups.empty());
  EXPECT_EQ(r.summary.ai_training.total, r.ai_status.groups[0].crawlers.size());
  EXPECT_EQ(r.summary.ai_training.blocked, r.ai_status.groups[0].counts.blocked);
  EXPECT_EQ(r.summary.security_findings, r.security.size());
  EXPECT_GT(r.summary.security_findings, 0u);
  EXPECT_FALSE(r.security_categories.empty());
  // The recon count comes from the same helper the report uses, so this checks the wiring, not the
  // count itself.
  EXPECT_EQ(r.summary.recon_findings, detail::recon_finding_count(r.recon));
  ASSERT_TRUE(r.recon.stack.primary);
  EXPECT_EQ(r.summary.platform, r.recon.stack.primary->name);
}

// recon_finding_count ignores tech names, search parameters and the primary platform.
TEST(BuildReport, ReconFindingCountLeavesOutTechParamsAndPrimary) {
  Recon recon;
  recon.tech = {"PHP", "ASP.NET"};
  recon.data.search.params.emplace_back();
  recon.stack.primary = recon::PrimaryPlatform{"WordPress", "cms", "high"};
  EXPECT_EQ(detail::recon_finding_count(recon), 0u);

  recon.stack.detections.emplace_back();
  recon.generators.emplace_back();
  recon.cloud.emplace_back();
  recon.hosts.hosts.emplace_back();
  recon.hosts.paths.emplace_back();
  recon.api.emplace_back();
  recon.data.feeds.emplace_back();
  recon.data.portals.emplace_back();
  recon.data.search.paths.emplace_back();
  recon.extensions.emplace_back();
  recon.comments.emplace_back();
  recon.comments.emplace_back();
  // One entry in each of the eleven other lists counts once, and the second comment adds one more,
  // giving 12.
  EXPECT_EQ(detail::recon_finding_count(recon), 12u);
}

}  // namespace
}  // namespace korvex
