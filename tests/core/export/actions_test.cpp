// The recommended actions: each action's condition and text, the where-suffix,
// the order of all of them, and plural forms in another language.

#include "export/actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/support/fixtures.h"

namespace korvex {
namespace {

using recon::CloudFinding;
using recon::CommentFinding;
using recon::HostFinding;
using testing::english;

// Level defaults to warning and kind to syntax; the message "m" never appears in any action text.
Issue issue(std::string id, std::optional<std::uint32_t> line, Level level = Level::warning,
            IssueKind kind = IssueKind::syntax) {
  return Issue{level, kind, std::move(id), line, "m"};
}

// An absolute-URL issue, with the path hint or without.
Issue absolute_url(std::uint32_t line, bool hint) {
  // The sixth field is the path hint. With it the rule is to be rewritten as a path; without it,
  // and with a site host known, the rule names another host and is to be removed.
  return Issue{Level::warning, IssueKind::seo_trap, "lint.absoluteUrl", line, "m", hint ? "hint" : ""};
}

SecurityFinding finding(std::string path, std::string category, std::string severity) {
  return SecurityFinding{std::move(path), 1, {"*"}, std::move(category), std::move(severity), "r"};
}

// A report that needs nothing: one rule and one sitemap.
Report clean_report() {
  // One rule and one sitemap keep both the empty-file and the missing-sitemap actions quiet. The
  // "ok" callout keeps the AI actions quiet, and the site URL supplies the host that splits
  // absolute URLs into rewrite and remove.
  Report r;
  r.rules.push_back(RuleRow{1, {"*"}, RuleType::disallow, "/x", 2, {}});
  r.sitemaps.push_back(SitemapRow{"https://a.test/s.xml", 3, true, {}});
  r.ai_status.callout.state = "ok";
  r.source.site_url = "https://a.test/";
  return r;
}

std::vector<SecurityCategory> categories() {
  // Only "admin" and "backups" have a label and advice. Any other category is printed under its
  // raw name with empty advice, which is why the vendor-x case reads "vendor-x:  Paths" with two
  // spaces.
  return {SecurityCategory{"admin", "Admin", "Lock it."}, SecurityCategory{"backups", "Backups", "Move them."}};
}

// Passes the fixed categories and, by default, the English locale.
std::vector<std::string> actions_of(const Report& r, const Locale& locale = english()) {
  const auto cats = categories();
  return build_recommended_actions(r, cats, locale);
}

TEST(RecommendedActions, EachActionInEnglish) {
  const struct {
    const char* name;
    std::function<void(Report&)> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing to fix", [](Report&) {}, {"No action needed. The file is clean."}},
      {"no rules and no sitemap", [](Report& r) { r.rules.clear(); r.sitemaps.clear(); },
       {"No action needed. The file is clean."}},
      {"one error", [](Report& r) { r.issues = {issue("parser.x", 3, Level::error)}; },
       {"Fix 1 syntax error that make lines ignored (line 3)."}},
      {"two errors, sorted", [](Report& r) { r.issues = {issue("a", 9, Level::error), issue("b", 2, Level::error)}; },
       {"Fix 2 syntax errors that make lines ignored (lines 2, 9)."}},
      // Only syntax errors on a line make lines ignored.
      {"fetch error", [](Report& r) { r.issues = {issue("fetch.x", std::nullopt, Level::error, IssueKind::fetch)}; },
       {"No action needed. The file is clean."}},
      {"syntax error without a line", [](Report& r) { r.issues = {issue("parser.x", std::nullopt, Level::error)}; },
       {"No action needed. The file is clean."}},
      {"security error on a line",
       [](Report& r) { r.issues = {issue("security.x", 4, Level::error, IssueKind::security)}; },
       {"No action needed. The file is clean."}},
      {"check error on a line", [](Report& r) { r.issues = {issue("seo.x", 5, Level::error, IssueKind::seo_trap)}; },
       {"No action needed. The file is clean."}},
      {"more than six lines",
       [](Report& r) { for (std::uint32_t l = 8; l >= 1; --l) r.issues.push_back(issue("seo.trailingSlash", l)); },
       {"Decide whether 8 prefix rules should end in \"/\" (directory) or \"$\" (exact URL); as written they also "
        "match longer paths (lines 1, 2, 3, 4, 5, 6 and more)."}},
      {"repeated line kept", [](Report& r) { r.issues = {issue("seo.duplicate", 4), issue("seo.overridden", 4)}; },
       {"Remove 2 rules that never take effect (lines 4, 4)."}},
      {"self-block adds an Allow, never removes the rule", [](Report& r) { r.issues = {issue("seo.selfBlock", 3)}; },
       {"Add \"Allow: /robots.txt$\" to the groups whose rules match /robots.txt itself (line 3)."}},
      // Only an address of the site itself is rewritten; another host's is removed.
      {"absolute URLs of the site and of other hosts",
       [](Report& r) { r.issues = {absolute_url(7, false), absolute_url(4, true), absolute_url(2, true)}; },
       {"Rewrite 2 absolute-URL rules as paths (lines 2, 4).",
        "Remove 1 absolute-URL rule naming another host: such rules never match anything (line 7)."}},
      {"absolute URLs of other hosts only",
       [](Report& r) { r.issues = {absolute_url(5, false), absolute_url(6, false)}; },
       {"Remove 2 absolute-URL rules naming another host: such rules never match anything (lines 5, 6)."}},
      // Without a site address (a file audited alone) no host is known to be
      // another's; an address without a host tells no more.
      {"absolute URL without a site address",
       [](Report& r) { r.source.site_url.reset(); r.issues = {absolute_url(5, false)}; },
       {"Remove or rewrite 1 absolute-URL rule as paths on this site's own host: an absolute URL never matches "
        "anything (line 5)."}},
      {"absolute URLs with a site address that names no host",
       [](Report& r) { r.source.site_url = "not an address"; r.issues = {absolute_url(5, false), absolute_url(8, false)}; },
       {"Remove or rewrite 2 absolute-URL rules as paths on this site's own host: an absolute URL never matches "
        "anything (lines 5, 8)."}},
      // Deleting the only rule line of a group would hand the next group's
      // rules to its User-agent lines, or leave the last group empty: that
      // rule stays out of the removal.
      {"removal keeps every group",
       [](Report& r) {
         GroupReport first;
         first.rules = {Rule{"https://b.test/", 2, RuleType::disallow}};
         GroupReport second;
         second.rules = {Rule{"https://b.test/x", 5, RuleType::disallow}, Rule{"https://b.test/y", 6, RuleType::allow}};
         GroupReport last;
         last.rules = {Rule{"https://b.test/z", 9, RuleType::disallow}};
         r.groups = {first, second, last};
         r.issues = {absolute_url(2, false), absolute_url(5, false), absolute_url(6, false), absolute_url(9, false)};
       },
       {"Remove 1 absolute-URL rule naming another host: such rules never match anything (line 5)."}},
      {"server error 500", [](Report& r) { r.source.http_status = 500; },
       {"Fix the server error on /robots.txt. Google treats 5xx as \"disallow everything\" for up to 30 days."}},
      {"status 599 is no upper bound", [](Report& r) { r.source.http_status = 599; },
       {"Fix the server error on /robots.txt. Google treats 5xx as \"disallow everything\" for up to 30 days."}},
      {"status 499", [](Report& r) { r.source.http_status = 499; }, {"No action needed. The file is clean."}},
      {"status 600 is no server error", [](Report& r) { r.source.http_status = 600; },
       {"No action needed. The file is clean."}},
      {"rules without sitemap", [](Report& r) { r.sitemaps.clear(); },
       {"Add a Sitemap line pointing at the XML sitemap."}},
      {"only sitemaps", [](Report& r) { r.rules.clear(); }, {"No action needed. The file is clean."}},
      {"star group blocks all",
       [](Report& r) { r.summary.default_policy = DefaultPolicy{true, Verdict::blocked, 0, 1}; },
       {"Confirm that blocking the whole site for every crawler without its own group is intended."}},
      {"blocked verdict without star group",
       [](Report& r) { r.summary.default_policy = DefaultPolicy{false, Verdict::blocked, 0, 1}; },
       {"No action needed. The file is clean."}},
      {"seven paths of a category",
       [](Report& r) {
         // Only the first five paths are named and the other two are counted, giving "and 2 more".
         for (int i = 1; i <= 7; ++i) r.security.push_back(finding("/a" + std::to_string(i), "admin", "high"));
       },
       {"Admin: Lock it. Paths: `/a1`, `/a2`, `/a3`, `/a4`, `/a5` and 2 more."}},
      // One path that five groups disallow is one path: listed and counted
      // once, where it was first found.
      {"a path of five groups",
       [](Report& r) {
         // `/test/` five times and `/a1` twice each count once, which leaves seven distinct paths
         // in first-found order: `/test/`, then `/a1` to `/a6`.
         for (int i = 0; i < 5; ++i) r.security.push_back(finding("/test/", "admin", "high"));
         for (int i = 1; i <= 5; ++i) r.security.push_back(finding("/a" + std::to_string(i), "admin", "medium"));
         r.security.push_back(finding("/a1", "admin", "low"));
         r.security.push_back(finding("/a6", "admin", "low"));
       },
       {"Admin: Lock it. Paths: `/test/`, `/a1`, `/a2`, `/a3`, `/a4` and 2 more."}},
      {"paths alike only in case are two paths",
       [](Report& r) {
         // Paths are compared case by case: `/Admin` and `/admin` both appear, and the second
         // `/Admin` is dropped.
         r.security = {finding("/Admin", "admin", "high"), finding("/admin", "admin", "high"),
                       finding("/Admin", "admin", "high")};
       },
       {"Admin: Lock it. Paths: `/Admin`, `/admin`."}},
      {"only low findings", [](Report& r) { r.security = {finding("/u", "backups", "low")}; },
       {"No action needed. The file is clean."}},
      {"low findings of a listed category",
       [](Report& r) {
         // The medium finding brings the category in, and its low findings are then listed too, in
         // their order. By the "only low findings" and "info" cases, a category whose findings are
         // all "low" yields no action.
         r.security = {finding("/l1", "backups", "low"), finding("/m", "backups", "medium"), finding("/l2", "backups", "low")};
       },
       {"Backups: Move them. Paths: `/l1`, `/m`, `/l2`."}},
      {"unknown category, info severity", [](Report& r) { r.security = {finding("/x", "vendor-x", "info")}; },
       {"vendor-x:  Paths: `/x`."}},
      {"AI warning, all blocked",
       [](Report& r) {
         // The warning lists the crawlers that are still open or partial; with every crawler
         // blocked the list is empty and the text ends in ": .".
         r.ai_status.callout.state = "warning";
         AiGroup g;
         g.crawlers = {AiCrawler{"GPTBot", Verdict::blocked, std::nullopt, ""}};
         r.ai_status.groups.push_back(g);
       },
       {"Decide on one AI-training policy. Still allowed or only partly restricted: ."}},
      {"AI warning lists the first group's open and partial crawlers",
       [](Report& r) {
         r.ai_status.callout.state = "warning";
         AiGroup g;
         // Only the first group is read, so "D" of the second group is left out. B is blocked and
         // skipped, which leaves "A, C".
         g.crawlers = {AiCrawler{"A", Verdict::open, std::nullopt, ""}, AiCrawler{"B", Verdict::blocked, std::nullopt, ""},
                       AiCrawler{"C", Verdict::partial, std::nullopt, ""}};
         AiGroup other;
         other.crawlers = {AiCrawler{"D", Verdict::open, std::nullopt, ""}};
         r.ai_status.groups = {g, other};
       },
       {"Decide on one AI-training policy. Still allowed or only partly restricted: A, C."}},
      {"AI info with crawlers",
       [](Report& r) {
         r.ai_status.callout.state = "info";
         // The "info" state with a nonzero total and no groups gives the "none is restricted"
         // wording. The case after it shows that a total of zero gives no AI action at all.
         r.summary.ai_training.total = 3;
       },
       {"Decide whether AI training crawlers (GPTBot, ClaudeBot, CCBot and others) should be allowed; none is "
        "restricted today."}},
      // "info" with some crawlers partial and none blocked: the "*" rules
      // restrict every AI training crawler, and none is named.
      {"AI info, all partial through the \"*\" rules",
       [](Report& r) {
         // Every crawler is partial through `"*"` and none is blocked, which selects the "follow
         // the \"*\" rules" wording.
         r.ai_status.callout.state = "info";
         AiGroup g;
         g.crawlers = {AiCrawler{"A", Verdict::partial, "*", ""}, AiCrawler{"B", Verdict::partial, "*", ""}};
         g.counts.partial = 2;
         r.ai_status.groups = {g};
         r.summary.ai_training.total = 2;
       },
       {"Decide whether AI training crawlers (GPTBot, ClaudeBot, CCBot and others) should be allowed; none is "
        "addressed by name today, so all follow the \"*\" rules."}},
      {"AI info, all open",
       [](Report& r) {
         // All open, with or without a `"*"` source, keeps the "none is restricted" wording.
         r.ai_status.callout.state = "info";
         AiGroup g;
         g.crawlers = {AiCrawler{"A", Verdict::open, "*", ""}, AiCrawler{"B", Verdict::open, std::nullopt, ""}};
         g.counts.open = 2;
         r.ai_status.groups = {g};
         r.summary.ai_training.total = 2;
       },
       {"Decide whether AI training crawlers (GPTBot, ClaudeBot, CCBot and others) should be allowed; none is "
        "restricted today."}},
      {"AI info without crawlers", [](Report& r) { r.ai_status.callout.state = "info"; },
       {"No action needed. The file is clean."}},
      {"buckets: host without bucket, backtick in a name",
       [](Report& r) {
         // A storage finding without a bucket name is shown by its host, and the cdn finding is
         // not a storage bucket, so it is skipped. The backtick in the last name is expected as an
         // apostrophe in the code span.
         r.recon.cloud = {CloudFinding{"aws", "storage", "b.s3.test", std::nullopt, "u", 1, "rule", "r"},
                          CloudFinding{"cdn", "cdn", "c.test", "c", "u", 2, "rule", "r"},
                          CloudFinding{"gcp", "storage", "g.test", "we`ird", "u", 3, "rule", "r"}};
       },
       {"Check permissions on the cloud buckets named in the file: `b.s3.test`, `we'ird`."}},
      {"environment hosts, empty label included",
       [](Report& r) {
         // Subdomains are listed even with an empty label, and the external host is skipped.
         r.recon.hosts.hosts = {HostFinding{"dev.a.test", "subdomain", "dev", {}},
                                HostFinding{"b.test", "external", std::nullopt, {}},
                                HostFinding{"c.a.test", "subdomain", "", {}}};
       },
       {"Remove non-production hostnames from the file and put those environments behind authentication: "
        "`dev.a.test`, `c.a.test`."}},
      {"personal comments once",
       [](Report& r) {
         // Three personal findings, email and IP alike, produce the one comments action.
         r.recon.comments = {CommentFinding{"email", "a@a.test", 1, "", std::nullopt},
                             CommentFinding{"email", "b@a.test", 2, "", std::nullopt},
                             CommentFinding{"ip", "10.0.0.1", 3, "", std::nullopt}};
       },
       {"Strip names, email addresses, IPs and ticket IDs from comments; the file is public."}},
      {"vendor comments are not personal",
       [](Report& r) { r.recon.comments = {CommentFinding{"vendor", "Yoast", 1, "", std::nullopt}}; },
       {"No action needed. The file is clean."}},
  };
  // Each case starts from a fresh `clean_report`, so only its own change can produce an action.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = clean_report();
    c.change(r);
    EXPECT_EQ(actions_of(r), c.expected);
  }
}

// Every action at once: the dictionary names each action by its key, so the
// list shows the order.
TEST(RecommendedActions, AllActionsInTheirOrder) {
  Report r;
  // Sets every condition at once, including a redirect limit, a 503 status, an error on a line,
  // both kinds of absolute URL, a blocked star group, security findings, an AI warning, a bucket,
  // an environment host and a ticket comment.
  r.source.redirect_limit = true;
  r.source.http_status = 503;
  r.source.site_url = "https://a.test/";
  r.rules.push_back(RuleRow{1, {"*"}, RuleType::disallow, "/x", 2, {}});
  for (const char* id : {"parser.bom", "parser.crawlDelayNonStandard", "parser.noindex", "parser.sitemapInvalid",
                         "sitemap.crossDomain", "sitemap.protocolMismatch", "parser.pathNoSlash",
                         "seo.redundant", "seo.selfBlock", "seo.trailingSlash"}) {
    r.issues.push_back(issue(id, 5));
  }
  r.issues.push_back(absolute_url(5, false));
  r.issues.push_back(absolute_url(5, true));
  r.issues.push_back(issue("parser.x", 1, Level::error));
  r.summary.default_policy = DefaultPolicy{true, Verdict::blocked, 0, 1};
  // Backups comes first although its severity differs; the security actions are expected in the
  // order their categories first appear.
  r.security = {finding("/b", "backups", "high"), finding("/a", "admin", "medium")};
  r.ai_status.callout.state = "warning";
  r.recon.cloud = {CloudFinding{"aws", "storage", "b.test", "b", "u", 1, "rule", "r"}};
  r.recon.hosts.hosts = {HostFinding{"dev.a.test", "subdomain", "dev", {}}};
  r.recon.comments = {CommentFinding{"ticket", "JIRA-1", 1, "", std::nullopt}};

  // Maps each action key to its own name, so the output is the list of actions in order. "none" is
  // in the dictionary but absent from the result, since it appears only when no other action does.
  std::string dictionary = "{";
  for (const char* key : {"redirectChain", "serverError", "syntaxErrors", "trailingSlash", "selfBlock", "deadRules",
                          "absoluteUrl", "otherHostUrl", "noSlash", "protocol", "crossDomain", "relativeSitemap",
                          "addSitemap", "noindex", "crawlDelay", "starBlocked", "aiUneven", "buckets", "envHosts",
                          "personal", "bom", "none"}) {
    dictionary += std::string("\"md.actions.") + key + "\": \"" + key + "\",";
  }
  // The security text is the only template with a placeholder; its `{label}` becomes the category
  // label.
  dictionary += "\"md.actions.security\": \"security {label}\"}";
  // Parses the built JSON into a locale; `value()` is taken directly, without checking the result
  // first.
  const Locale keys = locale_from_json("en", dictionary).value();
  EXPECT_EQ(actions_of(r, keys),
            (std::vector<std::string>{"redirectChain", "serverError", "syntaxErrors", "trailingSlash", "selfBlock",
                                      "deadRules", "absoluteUrl", "otherHostUrl", "noSlash", "protocol", "crossDomain",
                                      "relativeSitemap", "addSitemap", "noindex", "crawlDelay", "starBlocked",
                                      "security Backups", "security Admin", "aiUneven", "buckets", "envHosts",
                                      "personal", "bom"}));
}

TEST(RecommendedActions, PluralFormsFollowTheLanguage) {
  // Polish: 1 is "one", 2 to 4 are "few", 5 is "many".
  const Locale polish = locale_from_json("pl", R"json({
    "md.syntaxErrors": {"one": "{n} blad", "few": "{n} bledy", "many": "{n} bledow", "other": "{n} bledu"},
    "md.where": {"one": " (wiersz {lines})", "few": " (wiersze {lines})", "many": " (wierszy {lines})"},
    "md.actions.syntaxErrors": "Popraw {errors}{where}."
  })json").value();
  const struct {
    std::uint32_t errors;
    std::string expected;
  } cases[] = {
      {1, "Popraw 1 blad (wiersz 1)."},
      {3, "Popraw 3 bledy (wiersze 1, 2, 3)."},
      {5, "Popraw 5 bledow (wierszy 1, 2, 3, 4, 5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    Report r = clean_report();
    for (std::uint32_t l = 1; l <= c.errors; ++l) r.issues.push_back(issue("parser.x", l, Level::error));
    EXPECT_EQ(actions_of(r, polish).front(), c.expected);
  }
}

TEST(RecommendedActions, Helpers) {
  const std::vector<Issue> issues = {issue("a", 3), issue("b", std::nullopt), issue("a", 1), issue("c", 2)};
  const std::string_view ids[] = {"a", "c"};
  const std::vector<const Issue*> matched = issues_with_ids(issues, ids);
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched[0], &issues[0]);
  EXPECT_EQ(matched[2], &issues[3]);
  // `where_suffix` sorts the line numbers (3, 1, 2 becomes "1, 2, 3"). An issue without a line
  // adds nothing, so the suffix for the second list is empty.
  EXPECT_EQ(where_suffix(english(), matched), " (lines 1, 2, 3)");
  const std::vector<const Issue*> no_lines = {&issues[1]};
  EXPECT_EQ(where_suffix(english(), no_lines), "");
  EXPECT_EQ(counted_message(english(), "md.rules", 1), "1 rule");
  // Zero takes the plural form, "0 rules".
  EXPECT_EQ(counted_message(english(), "md.rules", 0), "0 rules");
  const std::uint32_t numbers[] = {7, 3, 9};
  // `line_numbers` keeps the given order and takes at most the limit; a limit above the size
  // returns all three.
  EXPECT_EQ(line_numbers(numbers, 2), (std::vector<std::string>{"7", "3"}));
  EXPECT_EQ(line_numbers(numbers, 10).size(), 3u);
}

}  // namespace
}  // namespace korvex
