/*
 * Exercises the security analysis by parsing robots.txt texts, running security_findings against
 * either a small hand-built configuration or the loaded shipped one, and comparing the returned
 * findings field by field in their sorted order. The locale and the small configuration are built
 * once in function-local statics and shared by every test. The small configuration pairs regex
 * signatures with an ignore list, one CMS entry with default paths, and category texts, so each
 * case can show how these interact. Further tests pin down the stable order of
 * sort_security_findings, the exact-string ranking of severity_rank, and how security_categories
 * picks and orders the categories.
 */
#include "analysis/security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"

namespace korvex {
namespace {

using testing::parse_english;

const Locale& test_locale() {
  // Allocated once and never freed, so the returned reference stays valid for every test in the
  // binary.
  static const Locale* locale = [] {
    // Only the admin reason and the platform-default template are defined here. The
    // SecurityCategories test expects the admin label key to resolve to "Admin / internal", so
    // keys missing here still get English text. Reasons that are not keys, such as "Plain data
    // reason", come back unchanged.
    Result<Locale> loaded = locale_from_json("en", R"({
      "security.reason.platformDefault": "default of {platform}",
      "security.reason.admin": "admin reason"
    })");
    return new Locale(std::move(loaded.value()));
  }();
  return *locale;
}

// Builds one signature by hand. The rank is derived from the severity string through severity_of,
// and each pattern string is compiled through Regex::must in the order given.
CompiledSecuritySignature signature(std::string category, std::string severity, std::string reason,
                                    std::vector<std::string> patterns) {
  CompiledSecuritySignature out;
  out.category = std::move(category);
  out.severity = std::move(severity);
  out.rank = severity_of(out.severity);
  out.reason = std::move(reason);
  for (const std::string& p : patterns) out.patterns.push_back(Regex::must(p));
  return out;
}

// A few signatures whose overlaps show the choice between them.
const CompiledConfig& small_config() {
  // Signature order matters: among matches of equal severity the earlier one wins. For example,
  // "/dev/admin" matches both staging (index 3) and admin (index 0), both medium, and the expected
  // finding is admin.
  static const CompiledConfig* config = [] {
    auto* c = new CompiledConfig();
    c->config.checks.security = true;
    // "odd" carries the severity "urgent", which no ranking test lists; the ordering case expects
    // it to sort after "low".
    c->security_signatures = {
        signature("admin", "medium", "security.reason.admin", {"(?:^|/)admin(?:/|$)"}),
        signature("data", "low", "Plain data reason", {"(?:^|/)uploads(?:/|$)"}),
        signature("secrets", "high", "Secret reason", {"nomatch", "secret"}),
        signature("staging", "medium", "Staging reason", {"(?:^|/)dev(?:/|$)"}),
        signature("vendor", "low", "Vendor reason", {"^/vendor/"}),
        signature("odd", "urgent", "Odd reason", {"^/odd"}),
    };
    // The first pattern drops "/admin/public/secret" even though "secret" matches the
    // high-severity secrets signature; no test path matches "^/never".
    c->security_ignore = {Regex::must("^/admin/public"), Regex::must("^/never")};
    // With ShopX as the primary platform at medium or high confidence, a key exactly equal to one
    // of these defaults gets severity "info" and the locale's platform-default reason. At low
    // confidence the signature's own severity is kept.
    CompiledCmsSignature shop;
    shop.name = "ShopX";
    shop.kind = "shop";
    shop.defaults = {"/admin/", "/uploads"};
    c->cms_signatures.push_back(std::move(shop));
    build_pattern_families(*c);
    // This order, not the order findings appear in, fixes the order of security_categories'
    // output. The admin entry uses locale keys while the others are plain text.
    c->config.security.categories = {
        {"admin", "security.category.admin.label", "security.category.admin.advice"},
        {"server", "Server label", "Server advice"},
        {"secrets", "Secrets label", "Secrets advice"},
        {"data", "Data label", "Data advice"},
        {"staging", "Staging label", "Staging advice"},
    };
    return c;
  }();
  return *config;
}

// Only the name and confidence vary between cases; the kind is always "shop".
recon::PrimaryPlatform platform(std::string name, std::string confidence) {
  return recon::PrimaryPlatform{std::move(name), "shop", std::move(confidence)};
}

struct Expected {
  std::string path;
  std::uint32_t line;
  std::string category;
  std::string severity;
  std::string reason;
};

// primary is std::nullopt when no platform is recognised. findings lists the expected output in
// its sorted order.
struct Case {
  const char* title;
  const char* text;
  std::optional<recon::PrimaryPlatform> primary;
  std::vector<Expected> findings;
};

TEST(SecurityFindings, SignaturesIgnoreListPlatformDefaultsAndOrder) {
  const Case cases[] = {
      {"full blocks, Allow rules and empty paths give nothing",
       "User-agent: *\nDisallow: /\nDisallow: /*\nDisallow: /**\nAllow: /admin/\nDisallow:\n",
       std::nullopt,
       {}},
      {"upper case with a trailing $ is matched through its key; the path stays as written",
       "User-agent: *\nDisallow: /ADMIN$\n",
       std::nullopt,
       {{"/ADMIN$", 2, "admin", "medium", "admin reason"}}},
      {"a later, more severe signature decides",
       "User-agent: *\nDisallow: /uploads/secret\n",
       std::nullopt,
       {{"/uploads/secret", 2, "secrets", "high", "Secret reason"}}},
      {"equally severe: the earlier signature decides, wherever it matches in the path",
       "User-agent: *\nDisallow: /dev/admin\n",
       std::nullopt,
       {{"/dev/admin", 2, "admin", "medium", "admin reason"}}},
      {"an ignore pattern wins over every signature",
       "User-agent: *\nDisallow: /admin/public/secret\n",
       std::nullopt,
       {}},
      {"platform default of a medium-confidence platform sorts after low",
       "User-agent: *\nDisallow: /admin/\nDisallow: /vendor/x\n",
       platform("ShopX", "medium"),
       {{"/vendor/x", 3, "vendor", "low", "Vendor reason"}, {"/admin/", 2, "admin", "info", "default of ShopX"}}},
      {"the default set holds the key without the $",
       "User-agent: *\nDisallow: /Uploads$\n",
       platform("ShopX", "high"),
       {{"/Uploads$", 2, "data", "info", "default of ShopX"}}},
      {"a low-confidence platform keeps the signature's severity",
       "User-agent: *\nDisallow: /admin/\n",
       platform("ShopX", "low"),
       {{"/admin/", 2, "admin", "medium", "admin reason"}}},
      {"a platform without a signature keeps the signature's severity",
       "User-agent: *\nDisallow: /admin/\n",
       platform("OtherShop", "high"),
       {{"/admin/", 2, "admin", "medium", "admin reason"}}},
      {"a default path only counts exactly",
       "User-agent: *\nDisallow: /admin/x\n",
       platform("ShopX", "high"),
       {{"/admin/x", 2, "admin", "medium", "admin reason"}}},
      {"severity first, then line",
       "User-agent: *\nDisallow: /uploads\nDisallow: /secret-b\nDisallow: /odd\nDisallow: /dev\n"
       "Disallow: /x\nDisallow: /y\nDisallow: /z\nDisallow: /secret-a\n",
       std::nullopt,
       {{"/secret-b", 3, "secrets", "high", "Secret reason"},
        {"/secret-a", 9, "secrets", "high", "Secret reason"},
        {"/dev", 5, "staging", "medium", "Staging reason"},
        {"/uploads", 2, "data", "low", "Plain data reason"},
        {"/odd", 4, "odd", "urgent", "Odd reason"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::vector<SecurityFinding> got =
        security_findings(parse_english(c.text), small_config(), c.primary, test_locale());
    ASSERT_EQ(got.size(), c.findings.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].path, c.findings[i].path);
      EXPECT_EQ(got[i].line, c.findings[i].line);
      EXPECT_EQ(got[i].category, c.findings[i].category);
      EXPECT_EQ(got[i].severity, c.findings[i].severity);
      EXPECT_EQ(got[i].reason, c.findings[i].reason);
      // Every text here has a single "*" group, so each finding must carry exactly that agent
      // list.
      EXPECT_EQ(got[i].user_agents, std::vector<std::string>{"*"});
    }
  }
}

// Each group yields its own finding for the same /admin path. The first finding keeps both agents
// of its group in the order they were written.
TEST(SecurityFindings, OnePerGroupWithThatGroupsUserAgents) {
  const ParsedRobots document =
      parse_english("User-agent: Googlebot\nUser-agent: bingbot/2.0\nDisallow: /admin\n\nUser-agent: *\nDisallow: /admin\n");
  const std::vector<SecurityFinding> got = security_findings(document, small_config(), std::nullopt, test_locale());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, 3u);
  EXPECT_EQ(got[0].user_agents, (std::vector<std::string>{"Googlebot", "bingbot/2.0"}));
  EXPECT_EQ(got[1].line, 6u);
  EXPECT_EQ(got[1].user_agents, std::vector<std::string>{"*"});
}

TEST(SecurityFindings, SwitchedOff) {
  // Works on a copy so that switching the flag off does not alter the shared static configuration
  // used by the other tests.
  CompiledConfig off = small_config();
  off.config.checks.security = false;
  EXPECT_TRUE(security_findings(parse_english("User-agent: *\nDisallow: /secret\n"), off, std::nullopt, test_locale()).empty());
}

TEST(SecurityFindings, ManyFindingsSortStably) {
  // Thirty findings whose lines run downwards in blocks of five and whose
  // severity changes every block, so findings 0-9 and 20-29 tie on both keys.
  const char* severities[] = {"urgent", "low", "medium", "high"};
  std::vector<SecurityFinding> findings;
  for (std::uint32_t i = 0; i < 30; ++i) {
    // Worked numbers: the line is 20 - i % 5, so each block of five runs 20, 19, 18, 17, 16. The
    // severity index is (i / 5) % 4, giving blocks 0-4 urgent, 5-9 low, 10-14 medium, 15-19 high,
    // 20-24 urgent and 25-29 low. Blocks 0-4 and 20-24 pair up on both keys, as do 5-9 and 25-29,
    // which gives ten ties.
    findings.push_back(
        SecurityFinding{"/p" + std::to_string(i), 20 - i % 5, {}, "c", severities[(i / 5) % 4], ""});
  }
  std::vector<SecurityFinding> sorted = findings;
  sort_security_findings(sorted);
  ASSERT_EQ(sorted.size(), findings.size());
  EXPECT_EQ(sorted.front().path, "/p19");  // high, line 16
  EXPECT_EQ(sorted.back().path, "/p20");   // urgent, line 20, found after /p0
  std::size_t ties = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // severity_rank is the sort key. "urgent" ranks like any unrecognised string, which puts it
    // after "low".
    const int before = severity_rank(sorted[i - 1].severity);
    const int after = severity_rank(sorted[i].severity);
    ASSERT_LE(before, after);
    if (before == after) {
      ASSERT_LE(sorted[i - 1].line, sorted[i].line);
      if (sorted[i - 1].line == sorted[i].line) {
        // Ties keep the order in which they were found.
        const auto pos = [&](const SecurityFinding& f) {
          return std::find_if(findings.begin(), findings.end(), [&](const SecurityFinding& g) { return g.path == f.path; });
        };
        // Positions in the unsorted input prove the sort is stable; without a stable sort, /p20
        // could come before /p0.
        EXPECT_LT(pos(sorted[i - 1]), pos(sorted[i]));
        ++ties;
      }
    }
  }
  EXPECT_EQ(ties, 10u);
}

TEST(SecurityFindings, SeverityRank) {
  // Matching is exact and case-sensitive: "High" and " low" get the same rank as "info" and the
  // empty string.
  const std::pair<const char*, int> cases[] = {
      {"high", 0}, {"medium", 1}, {"low", 2}, {"info", 3}, {"High", 3}, {"", 3}, {" low", 3}};
  for (const auto& [severity, rank] : cases) {
    SCOPED_TRACE(severity);
    EXPECT_EQ(severity_rank(severity), rank);
  }
}

TEST(SecurityCategories, UsedOnesInConfigurationOrderWithTheirTexts) {
  // admin appears twice and "not-configured" has no entry in the configuration, so only two
  // categories should come back.
  const std::vector<SecurityFinding> findings = {
      {"/a", 1, {}, "secrets", "high", ""},
      {"/b", 2, {}, "admin", "medium", ""},
      {"/c", 3, {}, "admin", "medium", ""},
      {"/d", 4, {}, "not-configured", "low", ""},
  };
  // Expected in configuration order, with admin first even though secrets is found first.
  // Duplicates collapse, and labels and advice go through the locale.
  const std::vector<SecurityCategory> got =
      security_categories(small_config().config.security.categories, findings, test_locale());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "admin");
  EXPECT_EQ(got[0].label, "Admin / internal");
  EXPECT_EQ(got[0].advice.rfind("Protect with authentication", 0), 0u);
  EXPECT_EQ(got[1].id, "secrets");
  EXPECT_EQ(got[1].label, "Secrets label");
  EXPECT_EQ(got[1].advice, "Secrets advice");

  EXPECT_TRUE(security_categories(small_config().config.security.categories, {}, test_locale()).empty());
}

// The shipped rules, keyword signatures included, with a recognised platform.
TEST(SecurityFindings, ShippedRules) {
  // std::nullopt loads the shipped configuration.
  const Result<CompiledConfigPtr> config = load_config(std::nullopt);
  ASSERT_TRUE(config.ok()) << config.error();
  // /blog/ and /.well-known/admin are expected to yield no finding, because the expected list
  // holds only the other four paths.
  const ParsedRobots document = parse_english(
      "User-agent: *\nDisallow: /wp-admin/\nDisallow: /.git/\nDisallow: /blog/\nDisallow: /backup.zip\n"
      "Disallow: /.well-known/admin\nDisallow: /staging/\n");
  const Locale english = default_locale();
  const std::vector<SecurityFinding> got =
      security_findings(document, **config, recon::PrimaryPlatform{"WordPress", "cms", "high"}, english);

  const struct {
    std::string path;
    std::string category;
    std::string severity;
  } expected[] = {
      {"/.git/", "secrets", "high"},
      {"/backup.zip", "backups", "high"},
      {"/staging/", "staging", "medium"},
      {"/wp-admin/", "admin", "info"},
  };
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(got[i].path, expected[i].path);
    EXPECT_EQ(got[i].category, expected[i].category);
    EXPECT_EQ(got[i].severity, expected[i].severity);
  }
  EXPECT_EQ(got[3].reason, "Default path of WordPress, published by every site on it");

  const std::vector<SecurityCategory> categories =
      security_categories((*config)->config.security.categories, got, english);
  // Categories follow the shipped configuration order, not the order of the findings above.
  ASSERT_EQ(categories.size(), 4u);
  EXPECT_EQ(categories[0].id, "admin");
  EXPECT_EQ(categories[1].id, "staging");
  EXPECT_EQ(categories[2].id, "backups");
  EXPECT_EQ(categories[3].id, "secrets");
}

}  // namespace
}  // namespace korvex
