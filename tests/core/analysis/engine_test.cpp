#include "analysis/fetch_warnings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvex {
namespace {

// Texts that show every argument, held by the test's own locale so the
// messages do not depend on the built-in dictionary.
const Locale& arg_locale() {
  static const Locale* locale = [] {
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
    return new Locale(std::move(loaded.value()));
  }();
  return *locale;
}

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

struct Expected {
  std::string id;
  Level level;
  std::string message;
};

struct FetchCase {
  std::string name;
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
         f.robots_url = "not a url";
         f.final_url = "https://other.org/x";
       },
       {}},
      {"status and redirect issues together, in order",
       [](FetchInfo& f) {
         f.status = 403;
         f.final_url = "https://www.example.com/robots";
       },
       {{"fetch.warn.forbidden", Level::info, "forbidden 403"},
        {"fetch.warn.redirectSameSite", Level::info, "same www.example.com"},
        {"fetch.warn.notRobotsPath", Level::warning, "path /robots"}}},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    FetchInfo fetch = plain_fetch();
    c.change(fetch);
    const std::vector<Issue> issues = fetch_warnings(fetch, arg_locale());
    ASSERT_EQ(issues.size(), c.expected.size());
    for (std::size_t i = 0; i < issues.size(); ++i) {
      EXPECT_EQ(issues[i].id, c.expected[i].id);
      EXPECT_EQ(issues[i].level, c.expected[i].level);
      EXPECT_EQ(issues[i].message, c.expected[i].message);
      EXPECT_EQ(issues[i].kind, IssueKind::fetch);
      EXPECT_FALSE(issues[i].line.has_value());
    }
  }
}

}  // namespace
}  // namespace korvex
