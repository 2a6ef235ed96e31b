// Every real robots.txt of the corpus goes through the engine entry and comes
// back as a complete analysis whose report agrees with its document.

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>

#include "analysis/engine.h"
#include "core/support/corpus.h"

namespace korvex {
namespace {

using testing::corpus_files;
using testing::read_decoded;

// Runs the engine over every corpus file and checks that each table in the report has the size its
// document or configuration implies, and that the summary counts equal those sizes.
TEST(AnalysisCorpus, EveryRealFileGivesACompleteAnalysis) {
  const auto corpus = corpus_files();
  std::size_t files = 0;
  for (const std::filesystem::path& path : corpus) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    // The front ends hand the engine UTF-8 with undecodable bytes replaced.
    const std::string text = read_decoded(path);
    Options options;
    // The site address is built from the file name, and now is fixed, so each run analyses the
    // same input the same way.
    options.site_url = "https://" + name;
    options.now = "2026-12-14T00:00:00.000Z";
    auto analysis = analyse(text, options);
    ASSERT_TRUE(analysis) << analysis.error();
    ++files;

    const Analysis& a = *analysis;
    const Report& r = a.report;
    // The text, the report's raw copy and its byte count all match the decoded input.
    ASSERT_EQ(a.text, text);
    ASSERT_EQ(r.raw, text);
    ASSERT_EQ(r.source.bytes, text.size());
    ASSERT_EQ(r.groups.size(), a.document.groups.size());
    // Rule rows are one per rule over all document groups, so the expected count is summed group
    // by group.
    const std::size_t rule_count =
        std::accumulate(a.document.groups.begin(), a.document.groups.end(), std::size_t{0},
                        [](std::size_t n, const Group& g) { return n + g.rules.size(); });
    ASSERT_EQ(r.rules.size(), rule_count);
    ASSERT_EQ(r.sitemaps.size(), a.document.sitemaps.size());
    ASSERT_EQ(r.summary.groups, r.groups.size());
    ASSERT_EQ(r.summary.rules, r.rules.size());
    ASSERT_EQ(r.summary.sitemaps, r.sitemaps.size());
    // Every issue falls into exactly one of the three counts.
    ASSERT_EQ(r.summary.issues.errors + r.summary.issues.warnings + r.summary.issues.notes, r.issues.size());
    ASSERT_EQ(r.issues.size(), a.document.issues.size());
    ASSERT_EQ(r.summary.security_findings, r.security.size());
    ASSERT_EQ(r.crawlers.size(), a.config->config.crawlers.list.size());
    // One AI status group per configured AI category.
    ASSERT_EQ(r.ai_status.groups.size(), a.config->config.crawlers.ai_categories.size());
    for (const RuleRow& row : r.rules) {
      // Each row's 1-based group number must name an existing group.
      ASSERT_GE(row.group, 1u);
      ASSERT_LE(row.group, r.groups.size());
    }
  }
  // A minimum file count stops an empty or missing corpus from passing without checking anything.
  EXPECT_GE(files, testing::kMinCorpusFiles);
}

}  // namespace
}  // namespace korvex
