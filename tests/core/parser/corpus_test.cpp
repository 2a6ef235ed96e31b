// Every real robots.txt of the corpus parses, and the document keeps its
// invariants: one record per line, groups with agents and ordered lines,
// every issue message found in the English dictionary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"

namespace korvex {
namespace {

using testing::corpus_files;
using testing::english_locale;
using testing::read_decoded;

TEST(ParserCorpus, EveryRealFileParsesWithItsInvariants) {
  const auto corpus = corpus_files();
  std::size_t files = 0;
  for (const std::filesystem::path& path : corpus) {
    const std::string text = read_decoded(path);
    const ParsedRobots doc = parse_robots(text, english_locale());
    ++files;

    SCOPED_TRACE(path.filename().string());
    ASSERT_FALSE(doc.lines.empty());
    for (std::size_t i = 0; i < doc.lines.size(); ++i) ASSERT_EQ(doc.lines[i].line, i + 1);
    for (const Group& group : doc.groups) {
      ASSERT_FALSE(group.user_agents.empty());
      ASSERT_LE(group.start_line, group.end_line);
      ASSERT_EQ(group.user_agents.front().line, group.start_line);
      for (const Rule& rule : group.rules) ASSERT_LE(rule.line, group.end_line);
    }
    for (const Issue& issue : doc.issues) {
      if (issue.line) {
        ASSERT_LE(*issue.line, doc.lines.size());
      }
      // A message that still begins with its id was never found in the
      // English dictionary.
      ASSERT_NE(issue.message.rfind(issue.id, 0), 0u) << issue.id;
    }
    ASSERT_EQ(doc.byte_len, text.size());
  }
  EXPECT_GE(files, testing::kMinCorpusFiles);
}

}  // namespace
}  // namespace korvex
