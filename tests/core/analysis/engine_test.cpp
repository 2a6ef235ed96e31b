/*
 * Tests the analysis engine from several sides. fetch_warnings turns a FetchInfo into fetch-kind
 * issues with messages from a locale, and detail::report_date reads a date out of a timestamp.
 * analyse builds the configuration and dictionary from Options and then audits. run_audit takes an
 * already compiled configuration and a locale through shared pointers, decides from the fetch
 * outcome which text is audited, applies the rule filter to every issue, and then counts. Most
 * tests are tables: each case starts from a baseline, changes a few fields, and runs under a
 * SCOPED_TRACE naming it, so a failure shows which case broke.
 */
#include "analysis/engine.h"
#include "analysis/fetch_warnings.h"
#include "analysis/queries.h"
#include "config/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvex {
namespace {

// Texts that show every argument, held by the test's own locale so the
// messages do not depend on the built-in dictionary.
const Locale& arg_locale() {
  // The Locale is built on the first call and never freed, so every test shares one instance and
  // the returned reference stays valid for the whole run.
  static const Locale* locale = [] {
    // Each message echoes its arguments in braces, so an expected text such as "server 503" proves
    // that the argument was filled in and not just that the key was chosen.
    auto loaded = locale_from_json("en", R"({
      "fetch.warn.serverError": "server {status}",
      "fetch.warn.rateLimited": "rate limited",
      "fetch.warn.forbidden": "forbidden {status}",
      "fetch.warn.contentTypeMissing": "no type",
      "fetch.warn.contentType": "type {type}",
      "fetch.warn.htmlBody": "html",
      "fetch.warn.redirectLimit": "limit",
      "fetch.warn.redirectSameSite": "same {host}",
      "fetch.warn.redirectOtherHost": "other {from} -> {to}",
      "fetch.warn.notRobotsPath": "path {path}"
    })");
    // value() assumes the literal JSON parses; the parsed locale is moved into the heap object
    // that the static pointer keeps.
    return new Locale(std::move(loaded.value()));
  }();
  return *locale;
}

// Baseline fetch: a 200 text/plain answer whose final URL equals its robots URL, which yields no
// fetch issues (the first case checks this). Each case edits its own copy.
FetchInfo plain_fetch() {
  FetchInfo fetch;
  fetch.source = "cli";
  fetch.robots_url = "https://example.com/robots.txt";
  fetch.final_url = "https://example.com/robots.txt";
  fetch.status = 200;
  fetch.content_type = "text/plain";
  fetch.text = "User-agent: *\nDisallow: /private\n";
  return fetch;
}

// One expected issue; a case's list is compared with the result position by position, so order
// matters.
struct Expected {
  std::string id;
  Level level;
  std::string message;
};

struct FetchCase {
  std::string name;
  // A plain function pointer, so the lambdas in the table must capture nothing.
  void (*change)(FetchInfo&);
  std::vector<Expected> expected;
};

TEST(FetchWarnings, StatusContentTypeAndRedirects) {
  const std::vector<FetchCase> cases = {
      {"clean 200 text/plain", [](FetchInfo&) {}, {}},
      {"text/plain with charset, mixed case",
       [](FetchInfo& f) { f.content_type = "  Text/Plain ; charset=utf-8"; },
       {}},
      {"server error",
       [](FetchInfo& f) { f.status = 503; },
       {{"fetch.warn.serverError", Level::error, "server 503"}}},
      {"599 is still a server error",
       [](FetchInfo& f) { f.status = 599; },
       {{"fetch.warn.serverError", Level::error, "server 599"}}},
      {"rate limited", [](FetchInfo& f) { f.status = 429; }, {{"fetch.warn.rateLimited", Level::warning, "rate limited"}}},
      {"401", [](FetchInfo& f) { f.status = 401; }, {{"fetch.warn.forbidden", Level::info, "forbidden 401"}}},
      {"403", [](FetchInfo& f) { f.status = 403; }, {{"fetch.warn.forbidden", Level::info, "forbidden 403"}}},
      {"404 says nothing", [](FetchInfo& f) { f.status = 404; }, {}},
      {"304 says nothing", [](FetchInfo& f) { f.status = 304; }, {}},
      {"non-2xx skips the content-type and body tests",
       [](FetchInfo& f) {
         // A 500 with no content type and an HTML body yields only the server error, so the
         // content-type and body checks are not run for this status.
         f.status = 500;
         f.content_type.reset();
         f.text = "<html><body>down</body></html>";
       },
       {{"fetch.warn.serverError", Level::error, "server 500"}}},
      {"content type absent",
       [](FetchInfo& f) { f.content_type.reset(); },
       {{"fetch.warn.contentTypeMissing", Level::warning, "no type"}}},
      {"content type of white space and a parameter",
       [](FetchInfo& f) { f.content_type = " \t; charset=utf-8"; },
       {{"fetch.warn.contentTypeMissing", Level::warning, "no type"}}},
      {"HTML in mixed case with charset and an HTML body",
       [](FetchInfo& f) {
         // The content type is reported lower-cased and without its parameter ("text/html"), and
         // the type issue comes before the body issue.
         f.content_type = "Text/HTML; Charset=UTF-8";
         f.text = "<!DOCTYPE html><html><head></head></html>";
       },
       {{"fetch.warn.contentType", Level::warning, "type text/html"},
        {"fetch.warn.htmlBody", Level::error, "html"}}},
      {"HTML body served as text/plain",
       [](FetchInfo& f) { f.text = "\n  <html><body>Not found</body></html>"; },
       {{"fetch.warn.htmlBody", Level::error, "html"}}},
      {"redirect limit skips the host and path tests",
       [](FetchInfo& f) {
         // The final URL points at another host and path, yet only the redirect-limit issue
         // appears.
         f.redirect_limit = true;
         f.status = 301;
         f.final_url = "https://elsewhere.net/login";
         f.text.clear();
       },
       {{"fetch.warn.redirectLimit", Level::error, "limit"}}},
      {"www redirect on the same site",
       [](FetchInfo& f) { f.final_url = "https://www.example.com/robots.txt"; },
       {{"fetch.warn.redirectSameSite", Level::info, "same www.example.com"}}},
      {"http to https only: same authority, nothing",
       [](FetchInfo& f) { f.robots_url = "http://example.com/robots.txt"; },
       {}},
      {"a non-default port is part of the authority",
       [](FetchInfo& f) { f.final_url = "https://example.com:8443/robots.txt"; },
       {{"fetch.warn.redirectOtherHost", Level::warning, "other example.com -> example.com:8443"}}},
      {"a default port written out is no port",
       [](FetchInfo& f) { f.final_url = "https://example.com:443/robots.txt"; },
       {}},
      {"unrelated host and another path",
       [](FetchInfo& f) { f.final_url = "https://cdn.other.org/files/robots.php"; },
       {{"fetch.warn.redirectOtherHost", Level::warning, "other example.com -> cdn.other.org"},
        {"fetch.warn.notRobotsPath", Level::warning, "path /files/robots.php"}}},
      {"same host, another path",
       [](FetchInfo& f) { f.final_url = "https://example.com/"; },
       {{"fetch.warn.notRobotsPath", Level::warning, "path /"}}},
      {"robotsUrl that does not parse: no host or path issue",
       [](FetchInfo& f) {
         // With an unparseable robots URL, a final URL on another host still gives no host or path
         // issue.
         f.robots_url = "not a url";
         f.final_url = "https://other.org/x";
       },
       {}},
      {"status and redirect issues together, in order",
       [](FetchInfo& f) {
         // Status issue first, then the host issue, then the path issue, whatever their levels.
         f.status = 403;
         f.final_url = "https://www.example.com/robots";
       },
       {{"fetch.warn.forbidden", Level::info, "forbidden 403"},
        {"fetch.warn.redirectSameSite", Level::info, "same www.example.com"},
        {"fetch.warn.notRobotsPath", Level::warning, "path /robots"}}},
  };
  // Every case runs against a fresh baseline, so no change leaks into the next case.
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    FetchInfo fetch = plain_fetch();
    c.change(fetch);
    // The test locale is passed so that messages can be compared with the argument-echoing texts
    // above.
    const std::vector<Issue> issues = fetch_warnings(fetch, arg_locale());
    // ASSERT rather than EXPECT: on a size mismatch the indexed loop below would read past the
    // expected list.
    ASSERT_EQ(issues.size(), c.expected.size());
    for (std::size_t i = 0; i < issues.size(); ++i) {
      EXPECT_EQ(issues[i].id, c.expected[i].id);
      EXPECT_EQ(issues[i].level, c.expected[i].level);
      EXPECT_EQ(issues[i].message, c.expected[i].message);
      // Every fetch warning has kind fetch and no line number, whatever its id.
      EXPECT_EQ(issues[i].kind, IssueKind::fetch);
      EXPECT_FALSE(issues[i].line.has_value());
    }
  }
}

TEST(ReportDate, ReadFromTheTimestamp) {
  struct Case {
    std::string timestamp;
    std::optional<ReportDate> expected;
  };
  // The cases show that 'T' and '-' both split the pieces, that a leading '+' is accepted, that
  // there is no range check on month or day, and that an empty piece, a non-digit or a value
  // beyond its type gives nullopt. For example "2024T05T01" reads as 2024, 5, 1, and "2024-05-"
  // fails on its empty third piece.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00.000Z", ReportDate{2024, 5, 1}},
      {"2024-05-01", ReportDate{2024, 5, 1}},
      {"1970-01-01T00:00:00.000Z", ReportDate{1970, 1, 1}},
      {"2024T05T01", ReportDate{2024, 5, 1}},
      {"+2024-+5-+7T", ReportDate{2024, 5, 7}},
      {"2024-13-45", ReportDate{2024, 13, 45}},  // no range test
      {"-2147483648-1-1", std::nullopt},         // the "-" splits: the first piece is empty
      {"2147483647-4294967295-1", ReportDate{2147483647, 4294967295u, 1}},
      {"2147483648-01-01", std::nullopt},  // beyond i32
      {"2024-4294967296-01", std::nullopt},  // beyond u32
      {"2024-05", std::nullopt},
      {"2024-05-", std::nullopt},
      {"2024-05-0x1", std::nullopt},
      {"2024- 5-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    // The optionals are compared directly, so a parsed date where nullopt is expected also fails.
    EXPECT_EQ(detail::report_date(c.timestamp), c.expected);
  }
}

// ---- analyse: configuration and dictionary ----

TEST(Analyse, NothingSetGivesTheDefaults) {
  // Empty Options: no configuration text, no dictionary, no fetch and no clock value.
  auto a = analyse("User-agent: *\nDisallow: /private\n", Options{});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->locale->lang, "en");
  // An empty message map means that only the built-in dictionary is used.
  EXPECT_TRUE(a->locale->messages.empty());  // the built-in dictionary, nothing of its own
  // Without options.now the report carries a fixed epoch timestamp instead of the real time.
  EXPECT_EQ(a->report.generated_at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(a->report.schema, "schema/report.schema.json");
  EXPECT_EQ(a->report.language, "en");
  EXPECT_EQ(a->text, "User-agent: *\nDisallow: /private\n");
  EXPECT_EQ(a->report.raw, a->text);
  // No fetch was given, so no issue of kind fetch may appear.
  EXPECT_TRUE(std::none_of(a->report.issues.begin(), a->report.issues.end(),
                           [](const Issue& i) { return i.kind == IssueKind::fetch; }));
  // One crawler result for each crawler in the loaded configuration.
  EXPECT_EQ(a->report.crawlers.size(), a->config->config.crawlers.list.size());
}

TEST(Analyse, HeaderFromTheOptions) {
  Options options;
  options.now = "2025-02-03T04:05:06.000Z";
  options.schema_url = "https://example.org/schema/report.schema.json";
  // An empty text still gives a report; only the header fields are checked here.
  auto a = analyse("", options);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->report.generated_at, "2025-02-03T04:05:06.000Z");
  EXPECT_EQ(a->report.schema, "https://example.org/schema/report.schema.json");

  // A timestamp with no date in it is still the report's timestamp.
  options.now = "now";
  // The same Options are reused, so only now differs from the first call.
  a = analyse("", options);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->report.generated_at, "now");
}

TEST(Analyse, DictionaryChoice) {
  // A message that every file without a Sitemap line gets.
  const std::string kKey = "parser.noSitemap";
  // Reference text for the cases whose expected message is empty.
  const std::string english = translate(default_locale(), kKey);
  struct Case {
    std::string name;
    std::optional<std::string> lang;
    std::optional<std::string> locale;
    std::string expected_lang;
    std::string expected_message;  // "" for the English text
  };
  // lang is kept as given, except that an empty lang falls back to "en". A dictionary overrides
  // only the keys it holds; a key it lacks keeps the English text.
  const std::vector<Case> cases = {
      {"lang en", "en", std::nullopt, "en", ""},
      {"another language without a dictionary stays English", "de", std::nullopt, "de", ""},
      {"upper-case regional code taken as given", "PT-BR", std::nullopt, "PT-BR", ""},
      {"empty lang", "", std::nullopt, "en", ""},
      {"a dictionary without lang is English with overrides", std::nullopt,
       R"({"parser.noSitemap": "Keine Sitemap."})", "en", "Keine Sitemap."},
      {"a dictionary for a language", "de", R"({"parser.noSitemap": "Keine Sitemap."})", "de", "Keine Sitemap."},
      {"a dictionary without the key falls back", "fr", R"({})", "fr", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.lang = c.lang;
    options.locale = c.locale;
    // The text has no Sitemap line, so the parser.noSitemap issue is always present to read its
    // message.
    auto a = analyse("User-agent: *\nDisallow: /x\n", options);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->locale->lang, c.expected_lang);
    EXPECT_EQ(a->report.language, c.expected_lang);
    auto it = std::find_if(a->report.issues.begin(), a->report.issues.end(),
                           [&](const Issue& i) { return i.id == kKey; });
    ASSERT_NE(it, a->report.issues.end());
    // An empty expected message stands for the English reference text.
    EXPECT_EQ(it->message, c.expected_message.empty() ? english : c.expected_message);
  }
}

TEST(Analyse, FailsOnlyOnConfigurationOrDictionary) {
  struct Case {
    std::string name;
    std::optional<std::string> config;
    std::optional<std::string> locale;
    std::string expected_prefix;
  };
  // With both texts bad, the error is the configuration's, so the configuration is checked first.
  const std::vector<Case> cases = {
      {"bad TOML", "[rules\n", std::nullopt, "config: "},
      {"bad TOML and bad dictionary: the configuration wins", "[rules\n", "[]", "config: "},
      {"dictionary not an object", std::nullopt, "[]", "locale must be a JSON object"},
      {"dictionary not JSON", std::nullopt, "{", "locale is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.config = c.config;
    options.locale = c.locale;
    auto a = analyse("User-agent: *\n", options);
    ASSERT_FALSE(a);
    // rfind with position 0 only matches at the start, which makes this a starts-with check.
    EXPECT_EQ(a.error().rfind(c.expected_prefix, 0), 0u) << a.error();
  }
  // Problems of the text itself are never failures.
  for (std::string_view text : {std::string_view(""), std::string_view("<html><body>404</body></html>"),
                                std::string_view("\xEF\xBB\xBF\x01\x02 garbage")}) {
    // Empty text, HTML and a byte-order mark followed by control bytes all still produce an
    // analysis.
    EXPECT_TRUE(analyse(text, Options{}));
  }
}

// ---- run_audit: the text, the fetch issues and the rule filter ----

bool has(const Report& report, std::string_view id) {
  // True if any issue in the report has exactly this id.
  return std::any_of(report.issues.begin(), report.issues.end(), [&](const Issue& i) { return i.id == id; });
}

// Ids of the fetch-kind issues in report order, so tests can compare both presence and order.
std::vector<std::string> fetch_ids(const Report& report) {
  std::vector<std::string> ids;
  for (const Issue& i : report.issues) {
    if (i.kind == IssueKind::fetch) ids.push_back(i.id);
  }
  return ids;
}

TEST(RunAudit, FetchDecidesTheAuditedText) {
  const std::string body = "User-agent: *\nDisallow: /private\n";
  struct Case {
    std::string name;
    std::uint16_t status;
    bool redirect_limit;
    bool keeps_text;
    std::vector<std::string> fetch_issues;
  };
  // Only a 2xx status without the redirect limit keeps the text; any other status, or the limit at
  // any status, audits an empty file. 404 gives no status issue of its own.
  const std::vector<Case> cases = {
      {"200 keeps the text", 200, false, true, {}},
      {"299 keeps the text", 299, false, true, {}},
      {"404 audits the empty file, no status issue", 404, false, false, {}},
      {"503 audits the empty file", 503, false, false, {"fetch.warn.serverError"}},
      {"403", 403, false, false, {"fetch.warn.forbidden"}},
      {"301 at the redirect limit", 301, true, false, {"fetch.warn.redirectLimit"}},
      {"200 but the redirect limit", 200, true, false, {"fetch.warn.redirectLimit"}},
  };
  // The default configuration, compiled once and shared by every case, as a caller of run_audit
  // would do.
  const CompiledConfigPtr config = load_config(std::nullopt).value();
  // A shared copy of the built-in locale; run_audit takes it as a LocalePtr.
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    FetchInfo fetch = plain_fetch();
    fetch.status = c.status;
    fetch.redirect_limit = c.redirect_limit;
    // The fetched body equals the text passed to run_audit, so the only thing that can empty it is
    // the status or the limit.
    fetch.text = body;
    options.fetch = fetch;
    const Analysis a = run_audit(body, options, config, locale);
    const std::string expected = c.keeps_text ? body : "";
    EXPECT_EQ(a.text, expected);
    EXPECT_EQ(a.report.raw, expected);
    // "User-agent: *" makes one group; the emptied text makes none.
    EXPECT_EQ(a.report.groups.size(), c.keeps_text ? 1u : 0u);
    // byte_len follows the audited text, so it is 0 whenever the text is dropped.
    EXPECT_EQ(a.document.byte_len, expected.size());
    EXPECT_EQ(fetch_ids(a.report), c.fetch_issues);
    // The source keeps the fetched status even when the text is dropped.
    EXPECT_EQ(a.report.source.http_status, c.status);
    // Fetch issues come last.
    if (!c.fetch_issues.empty()) {
      // Fetch issues are appended after the text's own issues.
      EXPECT_EQ(a.report.issues.back().kind, IssueKind::fetch);
    }
  }
}

// A server error (500 to 599) is complete disallow (RFC 9309), with its
// fetch warning and an AI card that says why everything is blocked; any
// other failed answer, 600 and above among them, leaves the site open.
TEST(RunAudit, ServerErrorBlocksEveryCrawler) {
  const CompiledConfigPtr config = load_config(std::nullopt).value();
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());
  const std::string open_text = "No rules found. Every crawler may access everything.";
  // 499 and 600 sit just outside 500 to 599, so the range ends are tested on both sides.
  for (const std::uint16_t status : {500, 503, 599, 403, 404, 429, 499, 600}) {
    SCOPED_TRACE(status);
    const bool server_error = status >= 500 && status <= 599;
    Options options;
    FetchInfo fetch = plain_fetch();
    fetch.status = status;
    // The text allows everything, so any blocked verdict comes from the status alone.
    fetch.text = "User-agent: *\nAllow: /\n";
    options.fetch = fetch;
    const Analysis a = run_audit(fetch.text, options, config, locale);
    const Verdict expected = server_error ? Verdict::blocked : Verdict::open;
    // ASSERT the list is non-empty so that the verdict loop checks at least one crawler.
    ASSERT_FALSE(a.report.crawlers.empty());
    for (const CrawlerResult& c : a.report.crawlers) {
      ASSERT_EQ(c.verdict, expected) << c.name;
      EXPECT_EQ(c.root_allowed, !server_error) << c.name;
    }
    EXPECT_EQ(a.report.summary.default_policy.verdict, expected);
    // For a server error every AI-training crawler is blocked (blocked equals total); otherwise
    // none is.
    EXPECT_EQ(a.report.summary.ai_training.blocked, server_error ? a.report.summary.ai_training.total : 0u);
    ASSERT_FALSE(a.report.ai_status.groups.empty());
    for (const AiGroup& group : a.report.ai_status.groups) {
      for (const AiCrawler& c : group.crawlers) {
        EXPECT_TRUE(c.explanation.str().starts_with(
            server_error ? "The server answered /robots.txt with an error, so everything is blocked."
                         : "No matching group, so everything is allowed."))
            << c.name << ": " << c.explanation.str();
      }
    }
    const bool warned = std::any_of(a.report.issues.begin(), a.report.issues.end(),
                                    [](const Issue& i) { return i.id == "fetch.warn.serverError"; });
    EXPECT_EQ(warned, server_error);
    // parser.noRules appears for every status here, since every one of them drops the text and
    // audits an empty file.
    const auto no_rules = std::find_if(a.report.issues.begin(), a.report.issues.end(),
                                       [](const Issue& i) { return i.id == "parser.noRules"; });
    ASSERT_NE(no_rules, a.report.issues.end());
    if (server_error) {
      EXPECT_NE(no_rules->message, open_text);
      // Under a server error the no-rules message names complete disallow instead of the open-site
      // text.
      EXPECT_NE(no_rules->message.find("the server error means complete disallow (RFC 9309)"), std::string::npos);
    } else {
      EXPECT_EQ(no_rules->message, open_text);
    }
    const std::vector<std::string> tokens = {"Googlebot"};
    for (const char* path : {"/", "/page", "/robots.txt?x=1"}) {
      // No rule matches in the empty document, so the outcome comes from the status and rule stays
      // null.
      const AccessCheckResult r = check_access(a.document, tokens, path);
      EXPECT_EQ(r.allowed, !server_error) << path;
      EXPECT_EQ(r.rule, nullptr);
    }
    // /robots.txt itself is always allowed, even under a server error, while the "/robots.txt?x=1"
    // path above is not exempt.
    const AccessCheckResult robots = check_access(a.document, tokens, "/robots.txt");
    EXPECT_TRUE(robots.allowed);
    EXPECT_TRUE(robots.always);
  }
}

TEST(RunAudit, RuleFilterRunsOnEveryIssueBeforeTheCounts) {
  Options options;
  FetchInfo fetch = plain_fetch();
  // The fetched body is HTML and labelled text/html, while the audited text below is valid robots
  // text.
  fetch.text = "<!DOCTYPE html><html><body>Welcome</body></html>";
  fetch.content_type = "text/html";
  options.fetch = fetch;

  // The HTML test reads the fetched body, not the audited text.
  const std::string text = "User-agent: *\nDisallow: /private\n";
  // Unfiltered run, giving the baseline counts that the filtered run is compared with.
  auto plain = analyse(text, options);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(has(plain->report, "fetch.warn.htmlBody"));
  ASSERT_TRUE(has(plain->report, "parser.noSitemap"));

  // Disables htmlBody, raises noSitemap to error and lowers contentType to info, so the filter
  // covers both a text issue and fetch issues.
  options.config =
      "[rules]\n"
      "disabled = [\"fetch.warn.htmlBody\"]\n"
      "[rules.levels]\n"
      "\"parser.noSitemap\" = \"error\"\n"
      "\"fetch.warn.contentType\" = \"info\"\n";
  auto filtered = analyse(text, options);
  ASSERT_TRUE(filtered) << filtered.error();
  const Report& r = filtered->report;
  EXPECT_FALSE(has(r, "fetch.warn.htmlBody"));
  // The document and the report end up with the same number of issues, so the filter runs before
  // both are built.
  EXPECT_EQ(filtered->document.issues.size(), r.issues.size());  // the document holds the final list
  for (const Issue& i : r.issues) {
    if (i.id == "parser.noSitemap") {
      EXPECT_EQ(i.level, Level::error);
    }
    if (i.id == "fetch.warn.contentType") {
      EXPECT_EQ(i.level, Level::info);
    }
  }
  const IssueCounts& before = plain->report.summary.issues;
  const IssueCounts& after = r.summary.issues;
  // htmlBody (error) gone; noSitemap moves to error; contentType (warning) moves to info.
  const Issue* no_sitemap = nullptr;
  for (const Issue& i : plain->report.issues) {
    if (i.id == "parser.noSitemap") no_sitemap = &i;
  }
  ASSERT_TRUE(no_sitemap);
  const int from_warning = no_sitemap->level == Level::warning ? 1 : 0;
  const int from_info = no_sitemap->level == Level::info ? 1 : 0;
  // Worked example: if noSitemap was a warning and the baseline had 2 errors, 3 warnings and 1
  // note, the filtered counts are 2 errors (htmlBody -1, noSitemap +1), 1 warning (-noSitemap,
  // -contentType) and 2 notes (+contentType).
  EXPECT_EQ(after.errors, before.errors - 1 + 1);
  EXPECT_EQ(after.warnings, before.warnings - from_warning - 1);
  EXPECT_EQ(after.notes, before.notes - from_info + 1);
}

TEST(RunAudit, RuleFilterComparesWholeIds) {
  std::vector<Issue> issues = {
      {Level::warning, IssueKind::syntax, "parser.misspelling", 1u, "m"},
      {Level::info, IssueKind::fetch, "fetch.warn.forbidden", std::nullopt, "f"},
      {Level::error, IssueKind::security, "security.injectedCode", 2u, "s"},
      {Level::warning, IssueKind::syntax, "parser.notFieldValue", 3u, "n"},
  };
  // The rule table is layered over the default configuration text. It holds an id with an extra
  // ".hint" suffix and a bare "parser" prefix, neither of which is a whole id.
  auto config = detail::load_config_over(default_config_text(),
                                         "[rules]\n"
                                         "disabled = [\"parser.notFieldValue.hint\", \"security.injectedCode\"]\n"
                                         "[rules.levels]\n"
                                         "\"parser\" = \"error\"\n"
                                         "\"fetch.warn.forbidden\" = \"error\"\n");
  ASSERT_TRUE(config) << config.error();
  // Filters in place: security.injectedCode is dropped, the order of the rest is kept, and only
  // the fetch issue's level changes.
  detail::apply_rule_filter(issues, **config);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].id, "parser.misspelling");
  // The "parser" level entry is not a prefix match, so this issue keeps its warning level.
  EXPECT_EQ(issues[0].level, Level::warning);
  EXPECT_EQ(issues[1].id, "fetch.warn.forbidden");
  EXPECT_EQ(issues[1].level, Level::error);
  EXPECT_EQ(issues[1].message, "f");
  EXPECT_EQ(issues[1].kind, IssueKind::fetch);
  EXPECT_EQ(issues[2].id, "parser.notFieldValue");  // a message-key suffix is no id
}

TEST(RunAudit, SharesTheConfigurationAndDictionary) {
  const CompiledConfigPtr config = load_config(std::nullopt).value();
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());
  Options options;
  options.site_url = "https://example.com/robots.txt";
  options.now = "2026-12-14T10:00:00.000Z";
  {
    // Both audits get the same configuration and locale pointers.
    const Analysis first = run_audit("User-agent: *\nDisallow: /a\n", options, config, locale);
    const Analysis second = run_audit("User-agent: *\nDisallow: /b\n", options, config, locale);
    EXPECT_EQ(first.config.get(), config.get());
    EXPECT_EQ(second.locale.get(), locale.get());
    // Three owners: the test's own pointer plus one in each Analysis.
    EXPECT_EQ(config.use_count(), 3);
    EXPECT_EQ(locale.use_count(), 3);
    EXPECT_EQ(first.report.source.site_url, "https://example.com/robots.txt");
    // fetched_via comes out as "example" for this site URL without a fetch.
    EXPECT_EQ(first.report.source.fetched_via, "example");
  }
  // Once both analyses leave the scope, the test again holds the only reference.
  EXPECT_EQ(config.use_count(), 1);
  EXPECT_EQ(locale.use_count(), 1);
}

TEST(RunAudit, SameInputSameReport) {
  Options options;
  options.site_url = "https://shop.example.com";
  options.now = "2025-06-30T00:00:00.000Z";
  // A commented line plus paths and a sitemap of the kind recon findings are drawn from, so the
  // comparison covers non-empty results.
  const std::string text =
      "# Maintained by ops@example.com, see JIRA OPS-123 (2023-01-05)\n"
      "User-agent: *\nDisallow: /wp-admin/\nDisallow: /backup.zip\nDisallow: /api/v2/\n"
      "Sitemap: https://cdn.example.com/sitemap.xml\n";
  auto a = analyse(text, options);
  auto b = analyse(text, options);
  ASSERT_TRUE(a && b);
  // Two runs on identical input must give equal recon findings and the same number of issues.
  EXPECT_EQ(a->report.recon, b->report.recon);
  EXPECT_EQ(a->report.summary.recon_findings, b->report.summary.recon_findings);
  EXPECT_EQ(a->report.issues.size(), b->report.issues.size());
}

TEST(CloneRedirects, IndependentCopyInOrder) {
  std::vector<Redirect> original = {{"http://a/robots.txt", 301, "https://a/robots.txt"},
                                    {"https://a/robots.txt", std::nullopt, "https://www.a/robots.txt"}};
  // The copy must compare equal element by element, in the same order.
  std::vector<Redirect> copy = clone_redirects(original);
  EXPECT_EQ(copy, original);
  // Changing the original afterwards must leave the copy untouched.
  original[0].to = "changed";
  EXPECT_EQ(copy[0].to, "https://a/robots.txt");
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// The crawler catalogue's texts are made once per configuration and
// dictionary and shared by the reports made with them; another dictionary,
// even one made at the same address after the first is gone, gets its own.
TEST(RunAudit, CrawlerTextsFollowTheirDictionary) {
  const CompiledConfigPtr config = load_config(std::nullopt).value();
  const LocalePtr english = std::make_shared<const Locale>(default_locale());
  // Two reports with the same configuration and locale but different texts.
  const Analysis first = run_audit("User-agent: *\nDisallow: /a\n", Options{}, config, english);
  const Analysis second = run_audit("User-agent: GPTBot\nDisallow: /\n", Options{}, config, english);
  ASSERT_FALSE(first.report.crawlers.empty());
  // Both reports' crawler tokens share storage, and the category label points at the same bytes.
  EXPECT_TRUE(first.report.crawlers[0].tokens.shares_with(second.report.crawlers[0].tokens));
  EXPECT_EQ(first.report.crawlers[0].category_label.data(), second.report.crawlers[0].category_label.data());

  const std::string category = first.report.crawlers[0].category;
  // Each German locale is freed before the next one is made, so the second may reuse the first
  // one's address; each must still show its own label.
  for (const char* label : {"Erste", "Zweite"}) {
    SCOPED_TRACE(label);
    const std::string dictionary = "{\"agents.category." + category + "\": \"" + label + "\"}";
    // The dictionary overrides only the first crawler's category label.
    const LocalePtr german = std::make_shared<const Locale>(locale_from_json("de", dictionary).value());
    const Analysis translated = run_audit("User-agent: *\nDisallow: /a\n", Options{}, config, german);
    EXPECT_EQ(translated.report.crawlers[0].category_label, label);
  }
  // The English report made first is not changed by the German dictionaries made later.
  EXPECT_NE(first.report.crawlers[0].category_label, "Erste");
}

}  // namespace
}  // namespace korvex
