// File extensions taken from rule paths, their counts, examples and order,
// and the technologies they imply.

#include "recon/extensions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"

namespace korvex::recon {
namespace {

using testing::config_over;
using testing::english;
using testing::english_locale;

// Rules are lower-cased before the scan, the form find_extensions takes, and labels come from the
// English catalogue.
std::vector<ExtensionFinding> extensions_of(std::string_view text, const CompiledConfig& config) {
    const ParsedRobots doc = parse_robots(text, english_locale());
  return find_extensions(lowercased_rules(doc.groups), config, english());
}

TEST(PathExtensions, ScanAndSecondLook) {
  struct Case {
    const char* path;
    std::vector<std::string> expected;
  };
  // An extension is the run after a dot in a segment, up to eight characters ("abcdefgh" passes,
  // "abcdefghi" fails), ASCII letters and digits only, so "-old", "~", "_" and "é" spoil it. A
  // path gives each extension once and only the last of a chain ("tar.gz" gives "gz"); a "*"
  // inside gives both the part before it and the joined text ("p", "php"), and query values are
  // scanned too.
  const Case cases[] = {
      {"/*.php$", {"php"}},
      {"/page.php?id=1", {"php"}},
      {"/.env", {"env"}},
      {"/backup.sql", {"sql"}},
      {"/a.abcdefghi", {}},
      {"/a.abcdefgh/", {"abcdefgh"}},
      {"/a.php-old", {}},
      {"/a.php~", {}},
      {"/a..php", {"php"}},
      {"/x.php/y.php", {"php"}},
      {"/a.tar.gz", {"gz"}},
      {"/dump.sql.gz", {"gz"}},
      {"/file.p*hp", {"p", "php"}},
      {"/?file=report.pdf", {"pdf"}},
      {"/report.pdf?x=a.csv", {"pdf", "csv"}},
      {"/a.ph_p", {}},
      {"/a.phé", {}},
      {"/v1.2/", {"2"}},
      {"/.", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_extensions(c.path), c.expected);
  }
}

// Only the exact lower-case words rank; anything else, capitals or empty included, ranks with
// "low" as 2.
TEST(RiskRank, ExactWordsOnly) {
  EXPECT_EQ(risk_rank("high"), 0);
  EXPECT_EQ(risk_rank("medium"), 1);
  EXPECT_EQ(risk_rank("low"), 2);
  EXPECT_EQ(risk_rank("High"), 2);
  EXPECT_EQ(risk_rank(""), 2);
}

TEST(FindExtensions, DefaultGroupsCountsExamplesAndLabels) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  const auto found = extensions_of(
      "User-agent: a\n"
      "Disallow: /Backup.SQL\n"              // 2
      "Disallow: /x.php/y.php\n"             // 3
      "Disallow: https://example.com/a.sql\n"  // 4: an address, not a file
      "Disallow: /a.php\n"                   // 5
      "User-agent: b\n"
      "Disallow: /a.php\n"                   // 7
      "Disallow: /b.php\n"                   // 8
      "Allow: /dump.sql.gz\n",               // 9
      *config);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].ext, "sql");
  EXPECT_EQ(found[0].category, "backup");
  EXPECT_EQ(found[0].label, translate(english(), "recon.ext.label.backups"));
  EXPECT_NE(found[0].label, "recon.ext.label.backups");
  EXPECT_EQ(found[0].risk, "high");
  EXPECT_EQ(found[0].tech, std::nullopt);
  EXPECT_EQ(found[0].count, 1u);
  // Matching uses the lower-cased rule, but the example keeps the case written in the file.
  EXPECT_EQ(found[0].examples, (std::vector<PathLine>{{"/Backup.SQL", 2}}));

  EXPECT_EQ(found[1].ext, "gz");
  EXPECT_EQ(found[1].risk, "medium");

  EXPECT_EQ(found[2].ext, "php");
  EXPECT_EQ(found[2].count, 4u);  // the same path in two groups counts twice; a fourth adds no example
  // Examples keep file order across groups, and "/x.php/y.php" counts once for its one path
  // although "php" occurs in it twice.
  EXPECT_EQ(found[2].examples, (std::vector<PathLine>{{"/x.php/y.php", 3}, {"/a.php", 5}, {"/a.php", 7}}));
  EXPECT_EQ(found[2].tech, translate(english(), "recon.ext.tech.php"));

  // tech_list keeps only results that name a technology.
  EXPECT_EQ(tech_list(found), (std::vector<std::string>{*found[2].tech}));
}

// "ts" sits in the first and last group, "GZ" is written in capitals and the third group's risk is
// "High", so the table exercises group precedence, case in extension lists and case in risk words.
constexpr std::string_view kGroups = R"toml(
[[recon.extensions.groups]]
exts = ["h1", "h2", "ts"]
category = "one"
label = "First label"
risk = "high"
tech = "Shared"
[[recon.extensions.groups]]
exts = ["m5", "GZ", "zip"]
category = "two"
label = "recon.ext.label.archives"
risk = "medium"
tech = "Shared"
[[recon.extensions.groups]]
exts = ["l9", "cap"]
category = "three"
label = "Third"
risk = "High"
tech = "Other"
[[recon.extensions.groups]]
exts = ["ts"]
category = "later"
label = "Later"
risk = "low"
)toml";

TEST(FindExtensions, OrderByRiskThenCountThenNameAndLaterGroupWins) {
  const auto config = config_over(kGroups);
  ASSERT_TRUE(config);
  std::string text = "User-agent: *\n";
  const auto add = [&](const char* path, int times) {
    // Each rule gets its index as prefix ("/0.l9", "/1.l9", ...), so repeated extensions come from
    // distinct paths.
    for (int i = 0; i < times; ++i) text += std::string("Disallow: /") + std::to_string(i) + path + "\n";
  };
  add(".l9", 9);
  add(".cap", 9);
  add(".m5", 5);
  add(".zip", 1);
  add(".gz", 1);
  add(".h1", 2);
  add(".h2", 7);
  add(".ts", 3);
  // Order is risk rank, then count descending, then name: high gives h2:7 and h1:2; medium gives
  // m5:5, then gz:1 and zip:1 by name; "High" and low give cap:9 and l9:9 by name, then ts:3,
  // which the later group made low.
  const auto found = extensions_of(text, *config);
  std::vector<std::string> order;
  for (const auto& f : found) order.push_back(f.ext + ":" + std::to_string(f.count));
  // "High" with a capital ranks with the other words.
  EXPECT_EQ(order, (std::vector<std::string>{"h2:7", "h1:2", "m5:5", "gz:1", "zip:1", "cap:9", "l9:9", "ts:3"}));
  // found[3] is gz; its label is a catalogue key and comes back translated.
  EXPECT_EQ(found[3].label, translate(english(), "recon.ext.label.archives"));
  EXPECT_EQ(found[0].label, "First label");
  // The later group wins for "ts": category "later" and no technology.
  EXPECT_EQ(found.back().category, "later");
  EXPECT_EQ(found.back().tech, std::nullopt);
  // Each technology appears once, in order of first appearance among the sorted results; no
  // results give an empty list.
  EXPECT_EQ(tech_list(found), (std::vector<std::string>{"Shared", "Other"}));
  EXPECT_TRUE(tech_list({}).empty());
}

}  // namespace
}  // namespace korvex::recon
