// Every real robots.txt of the corpus parses, and the document keeps its
// invariants: one record per line, groups with agents and ordered lines,
// every issue message found in the English dictionary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "i18n/locale.h"
#include "parser/parser.h"
#include "util/unicode.h"

namespace korvex {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ParserCorpus, EveryRealFileParsesWithItsInvariants) {
  const std::filesystem::path dir = KORVEX_CORPUS_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = unicode::decode_utf8_lossy(read_bytes(entry.path()));
    const ParsedRobots doc = parse_robots(text, locale);
    ++files;

    SCOPED_TRACE(entry.path().filename().string());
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
  EXPECT_GT(files, 1000u);
}

}  // namespace
}  // namespace korvex
