// The reconnaissance run: each switch turns exactly its own part on or off,
// cloud hosts leave the host list, an empty file gives an empty record, and
// every real file of the corpus runs through with consistent findings.

#include "recon/recon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"
#include "util/unicode.h"

namespace korvex::recon {
namespace {

using testing::config_over;
using testing::corpus_files;
using testing::english;
using testing::parse_english;
using testing::read_decoded;

// The site address given to every run.
constexpr std::string_view kSite = "https://www.example.com/";

Recon run(const ParsedRobots& doc, const CompiledConfig& config) {
  // A fixed report date, so separate runs over the same input can compare equal.
  return run_recon(doc, kSite, config, english(), ReportDate{2026, 12, 14});
}

// A file that gives every part something to find.
constexpr std::string_view kRich =
    "# START YOAST BLOCK\n"
    "# Contact webmaster@example.com\n"
    "User-agent: *\n"
    "Disallow: /wp-admin/\n"
    "Disallow: /backup.sql\n"
    "Disallow: /index.php\n"
    "Disallow: /api/v2/\n"
    "Disallow: /feeds/\n"
    "Disallow: /*?s=\n"
    "Disallow: /staging/\n"
    "Sitemap: https://mybucket.s3.amazonaws.com/sitemap.xml\n"
    "Sitemap: https://staging.other-site.com/sitemap.xml\n";

// Writes all eight switches of [checks.recon], turning on each name found as a substring of on; an
// empty on turns every one off.
std::string switches(std::string_view on) {
  std::string toml = "[checks.recon]\n";
  for (const char* name : {"cms", "generators", "cloud", "hosts", "api", "data", "extensions", "comments"}) {
    toml += std::string(name) + (on.find(name) != std::string_view::npos ? " = true\n" : " = false\n");
  }
  return toml;
}

// Names each non-empty part of the record in a fixed order, so a case lists exactly the parts it
// expects filled.
std::vector<std::string> filled(const Recon& r) {
  std::vector<std::string> out;
  if (r.stack.primary || !r.stack.detections.empty()) out.push_back("stack");
  if (!r.generators.empty()) out.push_back("generators");
  if (!r.tech.empty()) out.push_back("tech");
  if (!r.cloud.empty()) out.push_back("cloud");
  if (!r.hosts.hosts.empty()) out.push_back("hosts.hosts");
  if (!r.hosts.paths.empty()) out.push_back("hosts.paths");
  if (!r.api.empty()) out.push_back("api");
  if (!r.data.feeds.empty() || !r.data.portals.empty() || !r.data.search.paths.empty() ||
      !r.data.search.params.empty()) {
    out.push_back("data");
  }
  if (!r.extensions.empty()) out.push_back("extensions");
  if (!r.comments.empty()) out.push_back("comments");
  return out;
}

TEST(RunRecon, EachSwitchFillsOnlyItsOwnPart) {
  struct Case {
    const char* on;
    std::vector<std::string> filled;
  };
  // tech is filled by the extensions switch, having no switch of its own, and hosts fills both the
  // host list and the environment paths.
  const Case cases[] = {
      {"cms generators cloud hosts api data extensions comments",
       {"stack", "generators", "tech", "cloud", "hosts.hosts", "hosts.paths", "api", "data", "extensions",
        "comments"}},
      {"", {}},
      {"cms", {"stack"}},
      {"generators", {"generators"}},
      {"cloud", {"cloud"}},
      {"hosts", {"hosts.hosts", "hosts.paths"}},
      {"api", {"api"}},
      {"data", {"data"}},
      {"extensions", {"tech", "extensions"}},
      {"comments", {"comments"}},
  };
  const ParsedRobots doc = parse_english(kRich);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("on: ") + c.on);
    const auto config = config_over(switches(c.on));
    ASSERT_TRUE(config);
    const Recon recon = run(doc, *config);
    EXPECT_EQ(filled(recon), c.filled);
    // With every switch off the record must equal a default-built one, not only have empty lists.
    if (c.filled.empty()) {
      EXPECT_EQ(recon, Recon{});
    }
  }
}

TEST(RunRecon, FindingsOfTheRichFile) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  const Recon recon = run(parse_english(kRich), *config);
  ASSERT_TRUE(recon.stack.primary);
  EXPECT_EQ(recon.stack.primary->name, "WordPress");
  ASSERT_EQ(recon.generators.size(), 1u);
  EXPECT_EQ(recon.generators[0].name, "Yoast SEO");
  EXPECT_EQ(recon.tech, std::vector<std::string>{translate(english(), "recon.ext.tech.php")});
  ASSERT_EQ(recon.extensions.size(), 2u);
  EXPECT_EQ(recon.extensions[0].ext, "sql");
  EXPECT_EQ(recon.extensions[1].ext, "php");
  ASSERT_EQ(recon.api.size(), 1u);
  EXPECT_EQ(recon.api[0].version, "v2");
  EXPECT_EQ(recon.data.search.paths, (std::vector<PathLine>{{"/*?s=", 9}}));
  // Two runs over the same input give equal records.
  EXPECT_EQ(run(parse_english(kRich), *config), recon);
}

TEST(RunRecon, CloudHostsLeaveTheHostListAlsoWithCloudOff) {
  const auto config = config_over(switches("hosts"));
  ASSERT_TRUE(config);
  const ParsedRobots doc = parse_english(kRich);
  std::vector<std::string> before;
  // before comes from find_hosts directly and still holds the bucket host; the run with only hosts
  // on drops it, keeps the rest in order and leaves cloud empty.
  for (const HostFinding& h : find_hosts(ReconInput(doc), kSite, *config, english()).hosts) before.push_back(h.host);
  ASSERT_NE(std::find(before.begin(), before.end(), "mybucket.s3.amazonaws.com"), before.end());

  const Recon recon = run(doc, *config);
  std::vector<std::string> after;
  for (const HostFinding& h : recon.hosts.hosts) after.push_back(h.host);
  std::vector<std::string> expected;
  std::copy_if(before.begin(), before.end(), std::back_inserter(expected),
               [](const std::string& host) { return host != "mybucket.s3.amazonaws.com"; });
  EXPECT_EQ(after, expected);
  EXPECT_NE(std::find(after.begin(), after.end(), "staging.other-site.com"), after.end());
  EXPECT_TRUE(recon.cloud.empty());
  // Only "/staging/" counts as an environment path in this file.
  EXPECT_EQ(recon.hosts.paths.size(), 1u);
}

TEST(RunRecon, EmptyFileGivesTheEmptyRecord) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(run(parse_english(""), *config), Recon{});
}

TEST(RunRecon, GeneratorStepRunsWhenItsSwitchIsAbsent) {
  std::string defaults(default_config_text());
  const std::size_t at = defaults.find("\ngenerators = true\n");
  ASSERT_NE(at, std::string::npos);
  // Erasing from at + 1 keeps the newline before the removed line, so the lines around it stay
  // apart; with the switch absent the step still runs and finds the one generator.
  defaults.erase(at + 1, std::string_view("generators = true\n").size());
  auto loaded = korvex::detail::load_config_over(defaults, std::nullopt);
  // Prints the load error if the edited text fails to load.
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(run(parse_english(kRich), **loaded).generators.size(), 1u);
}

// Every real file runs through the whole reconnaissance; what it finds points
// at lines of the file and keeps the orders and limits of each part.
TEST(RunReconCorpus, EveryFileRunsThrough) {
  const auto corpus = corpus_files();
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  std::size_t files = 0;
  std::size_t with_platform = 0;
  for (const std::filesystem::path& path : corpus) {
    SCOPED_TRACE(path.filename().string());
    const ParsedRobots doc = parse_english(read_decoded(path));
    const auto last = static_cast<std::uint32_t>(doc.lines.size());
    // Finding lines must fall between 1 and the document's line count.
    const auto on_a_line = [last](std::uint32_t line) { return line >= 1 && line <= last; };
    const Recon r = run(doc, *config);
    ++files;

    for (std::size_t i = 0; i < r.stack.detections.size(); ++i) {
      const Detection& d = r.stack.detections[i];
      // Every detection has a positive score and at least one piece of evidence inside the file,
      // and scores never rise down the list.
      ASSERT_GT(d.score, 0u);
      ASSERT_FALSE(d.evidence.empty());
      for (const Evidence& e : d.evidence) {
      ASSERT_TRUE(on_a_line(e.line));
    }
      if (i > 0) {
        ASSERT_GE(r.stack.detections[i - 1].score, d.score);
      }
    }
    if (r.stack.primary) {
      ++with_platform;
      // The primary platform is never low.
      ASSERT_NE(r.stack.primary->confidence, "low");
    }
    for (const GeneratorFinding& g : r.generators) ASSERT_TRUE(on_a_line(g.line));
    for (const ExtensionFinding& e : r.extensions) {
      ASSERT_FALSE(e.examples.empty());
      // At most three examples, and a count no smaller than the number of examples.
      ASSERT_LE(e.examples.size(), 3u);
      ASSERT_GE(e.count, e.examples.size());
    }
    for (const ApiFinding& a : r.api) ASSERT_TRUE(on_a_line(a.line));
    for (const SearchParam& p : r.data.search.params) {
      ASSERT_FALSE(p.lines.empty());
      // Each parameter keeps at least one line, in ascending order.
      ASSERT_TRUE(std::is_sorted(p.lines.begin(), p.lines.end()));
    }
    for (const HostFinding& h : r.hosts.hosts) ASSERT_TRUE(match_cloud_host(*config, h.host)) << h.host;
  }
  // Guards against an empty or short corpus passing unnoticed.
  EXPECT_GE(files, testing::kMinCorpusFiles);
  EXPECT_GT(with_platform * 40, files);  // more than one file in forty names its platform
}

}  // namespace
}  // namespace korvex::recon
