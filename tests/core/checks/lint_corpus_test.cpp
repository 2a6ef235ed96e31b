// The checks over real files: every corpus file runs through without a
// crash and with sound issues; and where the checks find related rules
// through an index (the trailing-slash siblings, the groups merged under one
// token), the result equals the plain all-pairs reading on real and
// generated files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "checks/lint.h"
#include "checks/shadowed.h"
#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "matcher/access.h"
#include "parser/parser.h"

namespace korvex {
namespace {

using testing::corpus_files;
using testing::default_config;
using testing::english_locale;
using testing::read_decoded;

IssueKind expected_kind(const std::string& id) {
  if (id.starts_with("sitemap.")) return IssueKind::sitemap;
  if (id == "lint.legacyBadBots") return IssueKind::lint;
  return IssueKind::seo_trap;
}

TEST(LintCorpus, EveryRealFileRunsThroughTheChecks) {
  const auto corpus = corpus_files();
  std::size_t files = 0;
  std::size_t issues = 0;
  for (const std::filesystem::path& path : corpus) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string text = read_decoded(path);
    const ParsedRobots doc = parse_robots(text, english_locale());
    const std::string site = "https://" + name + "/";
    const std::vector<Issue> found = run_checks(doc, site, default_config(), english_locale());
    ++files;
    issues += found.size();
    for (const Issue& issue : found) {
      ASSERT_TRUE(issue.line.has_value()) << issue.id;
      ASSERT_GE(*issue.line, 1u);
      ASSERT_LE(*issue.line, doc.lines.size());
      ASSERT_EQ(issue.kind, expected_kind(issue.id)) << issue.id;
      ASSERT_FALSE(issue.message.empty());
    }
  }
  EXPECT_GE(files, testing::kMinCorpusFiles);
  EXPECT_GT(issues, 0u);
}

// The trailing-slash issues as (line, level), by comparing every pair of rules.
std::vector<std::pair<std::uint32_t, Level>> trailing_slash_by_pairs(const ParsedRobots& doc) {
  std::vector<const Rule*> all;
  for (const Group& g : doc.groups) {
    for (const Rule& r : g.rules) all.push_back(&r);
  }
  std::vector<std::pair<std::uint32_t, Level>> out;
  for (const Rule* rule : all) {
    const std::string& p = rule->path;
    if (matches_no_path(p) || blocks_everything(p)) continue;
    if (p.find_first_of("*$?") != std::string::npos || p.back() == '/') continue;
    const std::size_t slash = p.rfind('/');
    if ((slash == std::string::npos ? p : p.substr(slash + 1)).find('.') != std::string::npos) continue;
    bool sibling = false;
    for (const Rule* other : all) {
      const std::string& q = other->path;
      if (other != rule && q.size() > p.size() && q.starts_with(p) && q[p.size()] != '/') sibling = true;
    }
    out.emplace_back(rule->line, sibling ? Level::warning : Level::info);
  }
  return out;
}

// The shadowed-rule issues with the merged sets found group by group: each
// set of groups checked on its own, then a rule reported only when it is
// dead in every set its group's tokens select and is not the last rule left
// in its group.
std::vector<Issue> shadowed_by_scan(const ParsedRobots& doc) {
  const auto set_rules = [](const std::vector<const Group*>& gs) {
    std::vector<const Rule*> rules;
    for (const Group* g : gs) {
      for (const Rule& r : g->rules) rules.push_back(&r);
    }
    return rules;
  };
  // The issues of one set of groups, by line.
  const auto dead_in = [&](const std::vector<const Group*>& gs, const std::string& scope) {
    IssueSink sink(english_locale(), IssueKind::seo_trap);
    ReportedLines none;
    check_shadowed_rules(none, set_rules(gs), scope, sink);
    std::map<std::uint32_t, Issue> by_line;
    for (Issue& issue : sink.issues) by_line.emplace(*issue.line, std::move(issue));
    return by_line;
  };
  std::vector<std::size_t> left;
  std::map<std::uint32_t, std::size_t> group_of_line;
  for (std::size_t g = 0; g < doc.groups.size(); ++g) {
    left.push_back(doc.groups[g].rules.size());
    for (const Rule& r : doc.groups[g].rules) group_of_line[r.line] = g;
  }
  const auto dead_for_all = [&](std::size_t g, std::uint32_t line) {
    for (const UserAgent& ua : doc.groups[g].user_agents) {
      if (!dead_in(groups_naming_token(doc.groups, ua.token), "").contains(line)) return false;
    }
    return true;
  };
  std::vector<Issue> out;
  ReportedLines reported;
  const auto pass = [&](const std::vector<const Group*>& gs, const std::string& scope) {
    for (auto& [line, issue] : dead_in(gs, scope)) {
      const std::size_t g = group_of_line[line];
      if (reported.contains(line) || left[g] == 1 || !dead_for_all(g, line)) continue;
      reported.insert(line);
      --left[g];
      out.push_back(std::move(issue));
    }
  };
  for (const Group& g : doc.groups) pass({&g}, "");
  std::vector<std::string> tokens;
  for (const Group& g : doc.groups) {
    for (const UserAgent& ua : g.user_agents) {
      if (!ua.token.empty() && std::find(tokens.begin(), tokens.end(), ua.token) == tokens.end()) {
        tokens.push_back(ua.token);
      }
    }
  }
  for (const std::string& token : tokens) {
    const std::vector<const Group*> gs = groups_naming_token(doc.groups, token);
    if (gs.size() < 2) continue;
    pass(gs, translate(*english_locale(), "seo.mergedScope", {{"token", token}}));
  }
  return out;
}

void expect_same_as_reference(const std::string& text) {
  const ParsedRobots doc = parse_robots(text, english_locale());
  const std::vector<Issue> found = run_checks(doc, std::nullopt, default_config(), english_locale());

  std::vector<std::pair<std::uint32_t, Level>> slash;
  std::vector<const Issue*> shadowed;
  for (const Issue& issue : found) {
    if (issue.id == "seo.trailingSlash") slash.emplace_back(*issue.line, issue.level);
    if (issue.id == "seo.duplicate" || issue.id == "seo.redundant" || issue.id == "seo.overridden") {
      shadowed.push_back(&issue);
    }
  }
  EXPECT_EQ(slash, trailing_slash_by_pairs(doc));

  const std::vector<Issue> reference = shadowed_by_scan(doc);
  ASSERT_EQ(shadowed.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(shadowed[i]->id, reference[i].id);
    EXPECT_EQ(shadowed[i]->line, reference[i].line);
    EXPECT_EQ(shadowed[i]->message, reference[i].message);
  }
}

TEST(LintCorpus, IndexedLookupsEqualThePairwiseReadingOnRealFiles) {
  // Files with many rules, many groups, or tokens named by several groups.
  const char* names[] = {"www.facebook.com", "www.sophos.com",  "www.eventbrite.com", "www.mathworks.com",
                         "www.koreanair.com", "www.linkedin.com", "github.com",        "www.smugmug.com"};
  for (const char* name : names) {
    const std::filesystem::path path = testing::sample_file(name);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    SCOPED_TRACE(name);
    expect_same_as_reference(read_decoded(path));
  }
}

// Paths from a tiny alphabet share prefixes everywhere: siblings, copies,
// subdirectories and tokens repeated across groups.
TEST(LintCorpus, IndexedLookupsEqualThePairwiseReadingOnGeneratedFiles) {
  std::mt19937 random(20261214);
  const char* pieces[] = {"a", "b", "/", "-", "A", ".x", "*", "$"};
  const char* agents[] = {"*", "alpha", "beta", "Alpha", "gamma"};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    const int groups = 1 + static_cast<int>(random() % 6);
    for (int g = 0; g < groups; ++g) {
      const int names = 1 + static_cast<int>(random() % 2);
      for (int n = 0; n < names; ++n) text += std::string("User-agent: ") + agents[random() % 5] + "\n";
      const int rules = static_cast<int>(random() % 40);
      for (int r = 0; r < rules; ++r) {
        std::string path = "/";
        const int length = static_cast<int>(random() % 6);
        for (int i = 0; i < length; ++i) path += pieces[random() % (i + 1 < length ? 6 : 8)];
        text += (random() % 3 == 0 ? "Allow: " : "Disallow: ") + path + "\n";
      }
    }
    expect_same_as_reference(text);
  }
}

}  // namespace
}  // namespace korvex
