// The check families on small documents: which issues come out, with which
// level, kind, line, message key and arguments, in which order, and which
// switch turns each family off.

#include "checks/lint.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.h"
#include "matcher/path_match.h"
#include "parser/parser.h"

namespace korvex {
namespace {

// Every message of the checks as its key followed by its arguments, so a
// message shows which key was translated and with what, independent of the
// English wording.
LocalePtr signature_locale() {
  // The locale is built once on the first call and held through a pointer that is never deleted,
  // so every call returns the same LocalePtr and it stays alive until the program exits.
  static const auto* shared = [] {
    // Each message is its key followed by one "|{name}" per argument. With path "/robots",
    // "seo.selfBlock" becomes "seo.selfBlock|/robots". "sitemap.httpsOnHttp" takes no argument, so
    // its message is the bare key.
    const std::map<std::string, std::string> keys = {
        {"seo.trailingSlash.allow", "|{path}"},
        {"seo.trailingSlash.disallow", "|{path}"},
        {"seo.selfBlock", "|{path}"},
        {"seo.caseSensitive", "|{path}|{lower}"},
        {"seo.queryStringBlock", "|{path}"},
        {"seo.assetBlock", "|{path}"},
        {"seo.cssJsBlock", "|{path}"},
        {"seo.imageBlock", "|{path}"},
        {"seo.duplicate", "|{rule}|{winner}|{line}|{scope}"},
        {"seo.redundant", "|{rule}|{winner}|{line}|{scope}"},
        {"seo.overridden", "|{rule}|{winner}|{line}|{scope}"},
        {"sitemap.duplicate", "|{line}"},
        {"sitemap.protocolMismatch", "|{url}"},
        {"sitemap.httpsOnHttp", ""},
        {"sitemap.crossDomain", "|{host}|{site}"},
        {"sitemap.otherSubdomain", "|{host}|{site}"},
        {"lint.absoluteUrl", "|{rule}|{path}"},
        {"lint.absoluteUrl.hint", "|{rule}|{path}"},
        {"lint.legacyBadBots", "|{n}"},
    };
    auto locale = std::make_shared<Locale>();
    // Stores the key with its argument tail appended, so a test can read the translated key and
    // every argument straight out of the message text.
    for (const auto& [key, args] : keys) locale->messages.emplace(key, key + args);
    // This is the scope text of the shadowed-rule messages. A merged pass for token x ends its
    // message with "|merged:x". A single-group pass passes an empty scope, so the message ends in
    // a bare "|", as in "seo.duplicate|Disallow: /p|Disallow: /p|2|".
    locale->messages.emplace("seo.mergedScope", std::string("merged:{token}"));
    return new LocalePtr(std::move(locale));
  }();
  // Hands back a copy of the shared pointer, so every caller refers to the same locale object.
  return *shared;
}

// An empty TOML string loads the default configuration. A load failure is recorded with
// ADD_FAILURE and the loader's error text, and the test keeps running.
CompiledConfigPtr config(std::string_view user_toml = "") {
  Result<CompiledConfigPtr> loaded = load_config(user_toml);
  if (!loaded) ADD_FAILURE() << loaded.error();
  return *loaded;
}

// Parses and checks with the signature locale, so every message comes out in the key-and-arguments
// form. With no site, the checks that need the site's host get nullopt. A null cfg selects the
// default configuration.
std::vector<Issue> check(std::string_view robots, std::optional<std::string_view> site = std::nullopt,
                         const CompiledConfig* cfg = nullptr) {
  // The default configuration is loaded on the first call and kept for every later call that
  // passes no cfg.
  static const CompiledConfigPtr* defaults = new CompiledConfigPtr(config());
  const ParsedRobots doc = parse_robots(robots, signature_locale());
  return run_checks(doc, site, cfg ? *cfg : **defaults, signature_locale());
}

// Short names that keep the expectation tables of Want entries on one line each.
constexpr auto W = Level::warning;
constexpr auto I = Level::info;
constexpr auto SEO = IssueKind::seo_trap;
constexpr auto MAP = IssueKind::sitemap;
constexpr auto LINT = IssueKind::lint;

// One expected issue. Its line is a plain number, and expect_cases wraps it in an optional before
// comparing, because an Issue's line is optional.
struct Want {
  std::string id;
  Level level;
  std::uint32_t line;
  IssueKind kind;
  std::string message;
};

// One document and the issues expected from it, in order. The site defaults to none, and without a
// site the sitemap checks report duplicates only.
struct Case {
  std::string name;
  std::string robots;
  std::vector<Want> want;
  std::optional<std::string> site = std::nullopt;
};

// Runs each case and compares the issues whose id begins with one of
// `prefixes`, in order.
void expect_cases(const std::vector<Case>& cases, const std::vector<std::string>& prefixes,
                  const CompiledConfig* cfg = nullptr) {
  // Issues whose id matches no prefix are dropped. This lets one case list only the family under
  // test even when the document sets off others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Issue> got;
    // The issues are moved out of the temporary result. The break keeps an issue from being added
    // twice when two prefixes both match its id.
    for (Issue& issue : check(c.robots, c.site, cfg)) {
      for (const std::string& prefix : prefixes) {
        if (issue.id.starts_with(prefix)) {
          got.push_back(std::move(issue));
          break;
        }
      }
    }
    // The messages are joined so that a count mismatch prints what actually came out.
    std::string listing;
    for (const Issue& issue : got) listing += issue.message + "\n";
    // ASSERT_EQ returns from expect_cases itself, so a count mismatch also skips every later case
    // in the list.
    ASSERT_EQ(got.size(), c.want.size()) << listing;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].id, c.want[i].id);
      EXPECT_EQ(got[i].level, c.want[i].level);
      // An issue without a line compares unequal to the wanted line.
      EXPECT_EQ(got[i].line, std::optional<std::uint32_t>(c.want[i].line));
      EXPECT_EQ(got[i].kind, c.want[i].kind);
      EXPECT_EQ(got[i].message, c.want[i].message);
    }
  }
}

// A plain prefix rule with no wildcard, anchor, query or file extension is noted as info. It
// becomes a warning when another rule, in any group, extends its path with a byte other than "/".
// For example, "/private" against "/private-area" has "-" as the next byte, so that is a warning.
// "/admin" against "/admin/users" has "/" next, so that stays info.
TEST(LintChecks, TrailingSlashTraps) {
  const std::string T = "seo.trailingSlash";
  expect_cases(
      {
          {"a bare prefix alone is info",
           "User-agent: *\nDisallow: /private\n",
           {{T, I, 2, SEO, "seo.trailingSlash.disallow|/private"}}},
          {"a longer sibling makes it a warning; both rules are tested",
           "User-agent: *\nDisallow: /private\nAllow: /private-area\n",
           {{T, W, 2, SEO, "seo.trailingSlash.disallow|/private"},
            {T, I, 3, SEO, "seo.trailingSlash.allow|/private-area"}}},
          {"a path below the directory is no sibling",
           "User-agent: *\nDisallow: /admin\nDisallow: /admin/users\n",
           {{T, I, 2, SEO, "seo.trailingSlash.disallow|/admin"},
            {T, I, 3, SEO, "seo.trailingSlash.disallow|/admin/users"}}},
          {"siblings count across groups and types",
           "User-agent: a\nDisallow: /admin\n\nUser-agent: b\nDisallow: /admin\nAllow: /administrator/x.php\n",
           {{T, W, 2, SEO, "seo.trailingSlash.disallow|/admin"},
            {T, W, 5, SEO, "seo.trailingSlash.disallow|/admin"}}},
          {"an exact copy is no sibling",
           "User-agent: *\nDisallow: /admin\nAllow: /admin\n",
           {{T, I, 2, SEO, "seo.trailingSlash.disallow|/admin"},
            {T, I, 3, SEO, "seo.trailingSlash.allow|/admin"}}},
          {"siblings are compared byte for byte",
           "User-agent: *\nDisallow: /Admin\nDisallow: /administrator.html\n",
           {{T, I, 2, SEO, "seo.trailingSlash.disallow|/Admin"}}},
          {"a sibling that begins with the wildcard rule's text counts",
           "User-agent: *\nDisallow: /a\nDisallow: /ab*\n",
           {{T, W, 2, SEO, "seo.trailingSlash.disallow|/a"}}},
          {"directories, files, wildcards, anchors, queries and full blocks are left alone",
           "User-agent: *\nDisallow: /private/\nDisallow: /page.html\nDisallow: /a*\nDisallow: /a$\n"
           "Disallow: /a?b\nDisallow: /\nDisallow: /**\nDisallow:\n",
           {}},
          {"only the last segment can name a file",
           "User-agent: *\nDisallow: /dir.old/sub\n",
           {{T, I, 2, SEO, "seo.trailingSlash.disallow|/dir.old/sub"}}},
      },
      {T});
}

// A rule that matches the path /robots.txt is a warning. "/ROBOTS.TXT" does not match it, because
// path matching is case-sensitive, so it gets only the case note with its lower-cased form. A rule
// that blocks everything is excluded from the self-block check in every spelling.
TEST(LintChecks, SelfBlockAndCase) {
  expect_cases(
      {
          {"rules that match /robots.txt; a full block is no self-block however it is written",
           "User-agent: *\nDisallow: /robots\nDisallow: /*.txt\nDisallow: /\nDisallow: /*\nAllow: /robots.txt\n"
           "Disallow: /ROBOTS.TXT\nDisallow: *\nDisallow: **\nDisallow: *$\nDisallow: /*$\n",
           {{"seo.selfBlock", W, 2, SEO, "seo.selfBlock|/robots"},
            {"seo.selfBlock", W, 3, SEO, "seo.selfBlock|/*.txt"},
            {"seo.caseSensitive", I, 7, SEO, "seo.caseSensitive|/ROBOTS.TXT|/robots.txt"}}},
          {"ASCII capitals only; the lower form is fully lower-cased",
           "User-agent: *\nDisallow: /Admin\nDisallow: /\xC3\x84rger\nAllow: /X/\xC3\x84\n",
           {{"seo.caseSensitive", I, 2, SEO, "seo.caseSensitive|/Admin|/admin"},
            {"seo.caseSensitive", I, 4, SEO, "seo.caseSensitive|/X/\xC3\x84|/x/\xC3\xA4"}}},
      },
      {"seo.selfBlock", "seo.caseSensitive"});
}

// The case note's example is a request the rule does not match: the hex
// digits of an escape compare without case, an escaped letter is the letter.
TEST(LintChecks, CaseNoteOnlyWithARequestTheRuleDoesNotMatch) {
  // Each rule is paired with the lower-cased request the note should suggest. It has no lower form
  // when no note is expected.
  const struct {
    const char* rule;
    std::optional<std::string> lower;  // none: no note
  } cases[] = {
      {"/Admin", "/admin"},
      {"/X/\xC3\x84", "/x/\xC3\xA4"},  // no escape: lower-cased whole, as typed
      {"/Caf%C3%A9", "/caf%C3%A9"},
      {"/Caf%c3%a9", "/caf%C3%A9"},
      {"/%41dmin", "/admin"},
      {"/%41dmin%2f", "/admin%2F"},
      {"/A*%2F", "/a*%2F"},
      {"/caf%C3%A9", std::nullopt},
      {"/caf%c3%a9", std::nullopt},
      {"/a%2Fb", std::nullopt},
      {"/%D0%BD%D0%BE%D0%B2%D0%BE%D1%81%D1%82%D0%B8/", std::nullopt},  // Cyrillic
      {"/%E6%97%A5%E6%9C%AC", std::nullopt},
      {"/%7Euser", std::nullopt},
      {"/\xC3\x84rger", std::nullopt},
      // Rules that match no path have their own finding only.
      {"Admin", std::nullopt},
      {"https://Example.com/A", std::nullopt},
  };
  // Each rule runs in a one-rule document with no site, and only the case notes are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<Issue> notes;
    for (Issue& issue : check(std::string("User-agent: *\nDisallow: ") + c.rule + "\n")) {
      if (issue.id == "seo.caseSensitive") notes.push_back(std::move(issue));
    }
    if (!c.lower) {
      // The streamed message is built only when the expectation fails, so front() is only reached
      // when notes holds an issue.
      EXPECT_TRUE(notes.empty()) << notes.front().message;
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    // The rule text is quoted as typed. The lower form turns escapes to upper-case hex, so
    // "/Caf%c3%a9" is suggested as "/caf%C3%A9".
    EXPECT_EQ(notes[0].message, std::string("seo.caseSensitive|") + c.rule + "|" + *c.lower);
    // These two lines confirm that the suggested request is a real miss: the rule matches its own
    // text, but not the lower form.
    EXPECT_TRUE(pattern_matches(c.rule, c.rule));
    EXPECT_FALSE(pattern_matches(c.rule, *c.lower));
  }
}

// A rule that matches no path (no leading "/", an absolute URL) gets the
// finding that says so and no other rule finding; the rules beside it keep
// theirs, and none of them is covered by one that matches nothing.
TEST(LintChecks, RulesMatchingNoPathGetOnlyTheirOwnFinding) {
  // The expectations in the line comments describe what would be reported if these rules matched
  // paths. The want table below confirms that none of those findings appear.
  const std::string text =
      "User-agent: *\n"
      "Disallow: adminweb/ecoambassadors\n"     // 2: covered by line 3 once, both match nothing
      "Disallow: adminweb\n"                    // 3
      "Disallow: Private\n"                     // 4: once a trailing-slash trap and a case note
      "Disallow: app.js\n"                      // 5: once a blocked script
      "Disallow: https://shop.test/Shop\n"       // 6
      "Disallow: https://shop.test/Shop/x\n"     // 7: once covered by line 6
      "Disallow: $\n"                           // 8: once overridden by line 11
      "Disallow: /Admin\n"                      // 9: a prefix with capitals, still noted
      "Disallow: /admin/x\n"                    // 10: covered by a rule that can match
      "Allow: *\n"                              // 11
      "Disallow: /admin\n";                     // 12
  // Parser findings such as "parser.pathNoSlash" sit in doc.issues, and the check findings come
  // from run_checks. Both are gathered per line so that a line's full set of ids is compared.
  const ParsedRobots doc = parse_robots(text, signature_locale());
  std::map<std::uint32_t, std::vector<std::string>> ids;
  for (const Issue& issue : doc.issues) {
    if (issue.line) ids[*issue.line].push_back(issue.id);
  }
  const CompiledConfigPtr cfg = config();
  for (const Issue& issue : run_checks(doc, "https://shop.test/", *cfg, signature_locale())) {
    if (issue.line) ids[*issue.line].push_back(issue.id);
  }
  using Ids = std::vector<std::string>;
  const std::map<std::uint32_t, Ids> want = {
      {2, {"parser.pathNoSlash"}},
      {3, {"parser.pathNoSlash"}},
      {4, {"parser.pathNoSlash"}},
      {5, {"parser.pathNoSlash"}},
      {6, {"lint.absoluteUrl"}},
      {7, {"lint.absoluteUrl"}},
      {8, {"parser.pathNoSlash"}},
      {9, {"seo.trailingSlash", "seo.caseSensitive"}},
      {10, {"seo.trailingSlash", "seo.redundant"}},
      {12, {"seo.trailingSlash"}},
  };
  EXPECT_EQ(ids, want);
}

// These checks look only at groups that name "*". For each rule, the first test that matches
// decides, and the comparison is made in lower case, so "/CSS/" counts as an asset block and
// "app.CSS" as a script or style block. Image blocks are info, and the other three are warnings.
TEST(LintChecks, BlockedResourcesForAllCrawlers) {
  const std::vector<std::string> ids = {"seo.queryStringBlock", "seo.assetBlock", "seo.cssJsBlock",
                                        "seo.imageBlock"};
  const std::string rules =
      "Disallow: /*?\nDisallow: /CSS/\nDisallow: /*.js$\nDisallow: /*.png\nDisallow: /images\n"
      "Disallow: /static/app.CSS\nAllow: /js/\nDisallow: /imagesx\n";
  expect_cases(
      {
          {"the first matching test decides, compared in lower case",
           "User-agent: *\n" + rules,
           {{"seo.queryStringBlock", W, 2, SEO, "seo.queryStringBlock|/*?"},
            {"seo.assetBlock", W, 3, SEO, "seo.assetBlock|/CSS/"},
            {"seo.cssJsBlock", W, 4, SEO, "seo.cssJsBlock|/*.js$"},
            {"seo.imageBlock", I, 5, SEO, "seo.imageBlock|/*.png"},
            {"seo.imageBlock", I, 6, SEO, "seo.imageBlock|/images"},
            {"seo.cssJsBlock", W, 7, SEO, "seo.cssJsBlock|/static/app.CSS"}}},
          {"a group for one crawler only", "User-agent: Googlebot\n" + rules, {}},
          {"a group that names * among others",
           "User-agent: Googlebot\nUser-agent: *\nDisallow: /uploads/\n",
           {{"seo.imageBlock", I, 3, SEO, "seo.imageBlock|/uploads/"}}},
      },
      ids);
}

TEST(LintChecks, ShadowedRulesAcrossMergedGroups) {
  expect_cases(
      {
          {"each group alone first, then the groups merged under one token",
           "User-agent: examplebot\nDisallow: /p\n\nUser-agent: examplebot\nDisallow: /p\nDisallow: /q\n",
           {{"seo.duplicate", I, 5, SEO, "seo.duplicate|Disallow: /p|Disallow: /p|2|merged:examplebot"}}},
          {"a rule reported in its own group is not reported again when merged",
           "User-agent: x\nDisallow: /p\nDisallow: /p\n\nUser-agent: x\nDisallow: /p\nDisallow: /q\n",
           {{"seo.duplicate", I, 3, SEO, "seo.duplicate|Disallow: /p|Disallow: /p|2|"},
            {"seo.duplicate", I, 6, SEO, "seo.duplicate|Disallow: /p|Disallow: /p|2|merged:x"}}},
          {"a rule reported for one token is not reported for the next",
           "User-agent: a\nUser-agent: b\nDisallow: /p\nDisallow: /q\n\nUser-agent: b\nUser-agent: a\nAllow: /p\n",
           {{"seo.overridden", W, 3, SEO, "seo.overridden|Disallow: /p|Allow: /p|8|merged:a"}}},
          {"the last rule of a group that another group follows stays",
           "User-agent: a\nUser-agent: b\nDisallow: /p\n\nUser-agent: b\nUser-agent: a\nAllow: /p\n",
           {}},
          // Without it the last group would be empty, which reads as open to
          // everything; the earlier group still blocks Google-Extended.
          {"the only rule of the last group stays",
           "User-agent: *\nDisallow: /search\n\nUser-agent: Google-Extended\nDisallow: /\n\n"
           "User-agent: Google-Extended\nDisallow: /news/\n",
           {}},
          {"of two dead rules of the last group one stays",
           "User-agent: x\nDisallow: /\n\nUser-agent: x\nDisallow: /a\nDisallow: /b\n",
           {{"seo.redundant", I, 5, SEO, "seo.redundant|Disallow: /a|Disallow: /|2|merged:x"}}},
          {"a rule of a group serving two tokens is dead only when dead for both",
           "User-agent: *\nUser-agent: x\nDisallow: /p/\nAllow: /q/\n\nUser-agent: x\nDisallow: /\n",
           {}},
          {"merged \"*\" groups: an Allow of the other group outranks the covering rule",
           "User-agent: *\nDisallow: /a\nDisallow: /abc\n\nUser-agent: *\nAllow: /ab\n",
           {}},
          {"a group naming its token twice is not merged with itself",
           "User-agent: x\nUser-agent: X\nDisallow: /p\nDisallow: /q\n",
           {}},
      },
      {"seo.duplicate", "seo.redundant", "seo.overridden"});
}

// A site address switches on the host and scheme tests. Duplicates compare the host without case
// and the default port as absent, and each duplicate names the line of its first occurrence.
TEST(LintChecks, Sitemaps) {
  const std::string P = "sitemap.protocolMismatch";
  const std::string C = "sitemap.crossDomain";
  const std::string O = "sitemap.otherSubdomain";
  expect_cases(
      {
          {"duplicate up to the case of the host: nothing else is looked at",
           "Sitemap: https://Example.com/s.xml\nSitemap: https://example.COM:443/s.xml\n"
           "Sitemap: https://example.com/s.xml\n",
           {{"sitemap.duplicate", I, 2, MAP, "sitemap.duplicate|1"},
            {"sitemap.duplicate", I, 3, MAP, "sitemap.duplicate|1"}},
           "https://example.com/"},
          {"https site, http sitemap on the same host",
           "Sitemap: http://example.com/s.xml\n",
           {{P, W, 1, MAP, "sitemap.protocolMismatch|https://example.com/s.xml"}},
           "https://example.com/"},
          {"only the scheme of the suggested address changes",
           "Sitemap: http://example.com/http:/s.xml?next=http://example.com/x\n",
           {{P, W, 1, MAP, "sitemap.protocolMismatch|https://example.com/http:/s.xml?next=http://example.com/x"}},
           "https://example.com/"},
          {"https sitemap on an http site",
           "Sitemap: https://example.com/s.xml\n",
           {{"sitemap.httpsOnHttp", I, 1, MAP, "sitemap.httpsOnHttp"}},
           "http://example.com"},
          {"www before the same host is the same host",
           "Sitemap: https://WWW.example.com/s.xml\n",
           {},
           "https://example.com"},
          {"another subdomain",
           "Sitemap: https://blog.example.com/s.xml\n",
           {{O, I, 1, MAP, "sitemap.otherSubdomain|blog.example.com|example.com"}},
           "https://example.com"},
          {"under a two-level public suffix",
           "Sitemap: https://cdn.shop.co.uk/s.xml\nSitemap: https://other.co.uk/s.xml\n",
           {{O, I, 1, MAP, "sitemap.otherSubdomain|cdn.shop.co.uk|www.shop.co.uk"},
            {C, W, 2, MAP, "sitemap.crossDomain|other.co.uk|www.shop.co.uk"}},
           "https://www.shop.co.uk"},
          {"another domain, with a protocol issue first",
           "Sitemap: http://other.org/s.xml\n",
           {{P, W, 1, MAP, "sitemap.protocolMismatch|https://other.org/s.xml"},
            {C, W, 1, MAP, "sitemap.crossDomain|other.org|www.example.com"}},
           "https://www.example.com/page"},
          {"different IP addresses share no domain",
           "Sitemap: http://192.168.0.1/s.xml\n",
           {{C, W, 1, MAP, "sitemap.crossDomain|192.168.0.1|10.0.0.1"}},
           "http://10.0.0.1/"},
          {"without a site only duplicates",
           "Sitemap: http://other.org/s.xml\nSitemap: http://other.org/s.xml\n",
           {{"sitemap.duplicate", I, 2, MAP, "sitemap.duplicate|1"}}},
          {"a site that does not parse switches the host tests off",
           "Sitemap: http://other.org/s.xml\n",
           {},
           "not a url"},
          {"invalid sitemaps take no part, not even as duplicates",
           "Sitemap: /sitemap.xml\nSitemap: /sitemap.xml\nSitemap: https://exa mple.com/s.xml\n",
           {},
           "https://example.com"},
      },
      {"sitemap."});
}

TEST(LintChecks, AbsoluteUrlsAsRules) {
  // The path is offered only for an address of the audited site itself:
  // on another host it would block a page of this site the rule never named.
  const std::string A = "lint.absoluteUrl";
  expect_cases(
      {
          {"own host: path and query suggested",
           "User-agent: *\nDisallow: https://example.com/private?x=1\n",
           {{A, W, 2, SEO, "lint.absoluteUrl.hint|Disallow: https://example.com/private?x=1|/private?x=1"}},
           "https://example.com/"},
          {"own host in other case, bare origin: / suggested",
           "User-agent: *\nAllow: HTTP://Example.com\n",
           {{A, W, 2, SEO, "lint.absoluteUrl.hint|Allow: HTTP://Example.com|/"}},
           "http://EXAMPLE.com"},
          {"www on the site's side",
           "User-agent: *\nDisallow: https://example.com/a\n",
           {{A, W, 2, SEO, "lint.absoluteUrl.hint|Disallow: https://example.com/a|/a"}},
           "https://www.example.com"},
          {"www on the rule's side",
           "User-agent: *\nDisallow: http://WWW.example.com/a\n",
           {{A, W, 2, SEO, "lint.absoluteUrl.hint|Disallow: http://WWW.example.com/a|/a"}},
           "https://example.com"},
          {"another subdomain of the site",
           "User-agent: *\nDisallow: https://uat.thaiairways.com/*\n",
           {{A, W, 2, SEO, "lint.absoluteUrl|Disallow: https://uat.thaiairways.com/*|"}},
           "https://www.thaiairways.com"},
          {"another site",
           "User-agent: *\nDisallow: https://www.linkedin.com/\n",
           {{A, W, 2, SEO, "lint.absoluteUrl|Disallow: https://www.linkedin.com/|"}},
           "https://www.idntimes.com"},
          {"only one www is dropped",
           "User-agent: *\nDisallow: https://www.www.example.com/a\n",
           {{A, W, 2, SEO, "lint.absoluteUrl|Disallow: https://www.www.example.com/a|"}},
           "https://example.com"},
          {"no site address",
           "User-agent: *\nDisallow: https://example.com/private\n",
           {{A, W, 2, SEO, "lint.absoluteUrl|Disallow: https://example.com/private|"}}},
          {"an address that does not parse gets the plain message",
           "User-agent: *\nDisallow: http://\nDisallow: ftp://example.com/x\nDisallow: /http://x\n",
           {{A, W, 2, SEO, "lint.absoluteUrl|Disallow: http://|"}},
           "http://example.com"},
      },
      {"lint.absoluteUrl"});
}

// Builds one User-agent line per index from from up to but not including to. For example,
// agents(0, 3) gives Bot0, Bot1 and Bot2.
std::string agents(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "User-agent: Bot" + std::to_string(i) + "\n";
  return out;
}

// The note needs at least ten distinct listed tokens in the document and falls on the line of the
// first one. In the last case, agents(2, 12) adds Bot2 to Bot11, of which bot2 to bot10 are
// listed, making nine. "  BLACK Hole  ", trimmed and lower-cased, makes ten, and "Black" does not
// count.
TEST(LintChecks, LegacyBadBots) {
  const CompiledConfigPtr cfg = config(
      "[crawlers]\nlegacy_tokens = [\"Bot0\", \"bot1\", \"bot2\", \"bot3\", \"bot4\", \"bot5\", \"bot6\", "
      "\"bot7\", \"bot8\", \"bot9\", \"bot10\", \"black hole\"]\n");
  expect_cases(
      {
          {"nine distinct tokens are not a list", "User-agent: x\n" + agents(0, 9) + "Disallow: /\n", {}},
          {"ten are, counted from the first",
           "User-agent: x\n" + agents(0, 10) + "Disallow: /\n",
           {{"lint.legacyBadBots", I, 2, LINT, "lint.legacyBadBots|10"}}},
          {"a token in two groups counts once",
           agents(0, 9) + "Disallow: /\n\n" + agents(0, 9) + "Disallow: /\n", {}},
          {"the whole value is compared, trimmed and lower-cased, not the product token",
           agents(2, 12) + "User-agent:   BLACK Hole  \nUser-agent: Black\nDisallow: /\n",
           {{"lint.legacyBadBots", I, 1, LINT, "lint.legacyBadBots|10"}}},
      },
      {"lint.legacyBadBots"}, cfg.get());
}

// A document that sets off every family.
const std::string kEverything =
    "User-agent: *\nUser-agent: Bot0\n" + agents(1, 10) +
    "Disallow: /private\nDisallow: /*.txt\nDisallow: /Admin/\nDisallow: /*?\nDisallow: /a/\nDisallow: /a/\n"
    "Disallow: https://example.com/x.html\nSitemap: http://example.com/s.xml\nSitemap: http://example.com/s.xml\n";

// Families come out in a fixed order: seo traps, then sitemaps, then absolute URLs, then legacy
// bots. The config lists bot0 to bot9, which matches the Bot0 and Bot1 to Bot9 in the document,
// ten in all.
TEST(LintChecks, OrderOfFamilies) {
  const CompiledConfigPtr cfg = config(
      "[crawlers]\nlegacy_tokens = [\"bot0\", \"bot1\", \"bot2\", \"bot3\", \"bot4\", \"bot5\", \"bot6\", "
      "\"bot7\", \"bot8\", \"bot9\"]\n");
  std::vector<std::string> ids;
  for (const Issue& issue : check(kEverything, "https://example.com", cfg.get())) ids.push_back(issue.id);
  const std::vector<std::string> want = {
      "seo.trailingSlash", "seo.selfBlock",      "seo.caseSensitive",        "seo.queryStringBlock",
      "seo.duplicate",     "sitemap.protocolMismatch", "sitemap.duplicate", "lint.absoluteUrl",
      "lint.legacyBadBots",
  };
  EXPECT_EQ(ids, want);
}

TEST(LintChecks, SwitchesTurnFamiliesOff) {
  const std::string legacy =
      "[crawlers]\nlegacy_tokens = [\"bot0\", \"bot1\", \"bot2\", \"bot3\", \"bot4\", \"bot5\", \"bot6\", "
      "\"bot7\", \"bot8\", \"bot9\"]\n";
  struct Switches {
    bool seo, sitemaps, absolute;
  };
  // All switches off, then each one on alone. This shows that each switch removes its own family
  // and leaves the others off.
  const Switches all[] = {{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}};
  for (const Switches& s : all) {
    SCOPED_TRACE(testing::Message() << s.seo << s.sitemaps << s.absolute);
    auto flag = [](bool on) { return on ? "true" : "false"; };
    // The same legacy list as above is kept, so the legacy note would appear if its switch were
    // on.
    const CompiledConfigPtr cfg = config(legacy + "[checks]\nseo_traps = " + flag(s.seo) + "\nsitemaps = " +
                                        flag(s.sitemaps) + "\nabsolute_urls = " + flag(s.absolute) + "\n");
    bool seo = false, sitemaps = false, absolute = false;
    for (const Issue& issue : check(kEverything, "https://example.com", cfg.get())) {
      if (issue.id.starts_with("sitemap.")) {
        sitemaps = true;
      } else if (issue.id == "lint.absoluteUrl") {
        absolute = true;
      } else {
        seo = true;  // the seo traps and the legacy-bot note share one switch
      }
    }
    // With every switch off, no issue may come out at all, including the legacy-bot note.
    EXPECT_EQ(seo, s.seo);
    EXPECT_EQ(sitemaps, s.sitemaps);
    EXPECT_EQ(absolute, s.absolute);
  }
}

// append_issues moves the source issues onto the end of target in their order and leaves source
// empty.
TEST(LintChecks, AppendIssuesKeepsOrder) {
  std::vector<Issue> target(1);
  target[0].id = "a";
  std::vector<Issue> source(2);
  source[0].id = "b";
  source[1].id = "c";
  // The existing entry stays first, and "b" and "c" follow it.
  append_issues(target, std::move(source));
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target[1].id, "b");
  EXPECT_EQ(target[2].id, "c");
  EXPECT_TRUE(source.empty());
}

}  // namespace
}  // namespace korvex
