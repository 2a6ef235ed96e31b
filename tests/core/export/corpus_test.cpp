// Every real robots.txt of the corpus rendered in every format: each
// rendering completes, is valid UTF-8 and keeps its shape (the Markdown's
// closing line feed, the page's markup, seven CSV fields per record, six TABs
// per TSV line).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "analysis/engine.h"
#include "core/export/markup_check.h"
#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "export/actions.h"
#include "export/csv.h"
#include "export/filename.h"
#include "export/html.h"
#include "export/markdown.h"
#include "export/tabs.h"
#include "util/unicode.h"

namespace korvex {
namespace {

using testing::corpus_files;
using testing::read_decoded;

// CSV records and their field counts, quotes honoured.
std::vector<std::size_t> csv_field_counts(const std::string& text) {
  std::vector<std::size_t> counts;
  // A record with no comma is one field, so the count starts at one and each unquoted comma adds
  // one: "a,b\r\n" gives 2.
  std::size_t fields = 1;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A doubled quote inside a quoted field flips the state twice and leaves it as it was, so
    // escaped quotes need no case of their own.
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      ++fields;
    } else if (!quoted && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      counts.push_back(fields);
      fields = 1;
      // Skips the LF of the CRLF just matched.
      ++i;
    }
  }
  return counts;
}

TEST(ExportCorpus, EveryRealFileRendersInEveryFormat) {
  const auto corpus = corpus_files();
  // One configuration and one locale serve every corpus file; the security categories taken from
  // it feed the CSV, TSV and action builders below.
  const auto config = std::make_shared<const CompiledConfig>(testing::default_config());
  const LocalePtr& locale = testing::english_locale();
  const auto& categories = config->config.security.categories;
  std::size_t files = 0;
  for (const std::filesystem::path& path : corpus) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    Options options;
    options.site_url = "https://" + name;
    options.now = "2026-12-14T00:00:00.000Z";
    const Analysis a = run_audit(read_decoded(path), options, config, locale);
    const Report& r = a.report;
    ++files;

    const std::string markdown = report_markdown(r, *config, *locale);
    // A title heading first, and exactly one line feed at the end.
    ASSERT_TRUE(markdown.starts_with("# ") && markdown.ends_with("\n") && !markdown.ends_with("\n\n"));
    ASSERT_TRUE(unicode::is_valid_utf8(markdown));

    const std::string html = report_html(r, *config, *locale);
    const std::size_t body = html.find("<body>\n");
    ASSERT_NE(body, std::string::npos);
    ASSERT_TRUE(html.ends_with("\n</body>\n</html>\n"));
    // The slice starts after "<body>\n" (7 characters) and stops before the 16 characters of
    // "</body>\n</html>\n", so the line feed before </body> is still checked.
    ASSERT_EQ(testing::foreign_markup(std::string_view(html).substr(body + 7, html.size() - body - 7 - 16)), "");
    ASSERT_TRUE(unicode::is_valid_utf8(html));

    // Every corpus file must produce at least one recommended action.
    ASSERT_FALSE(build_recommended_actions(r, categories, *locale).empty());

    for (const auto& [key, csv] : csv_tabs(r, categories, *locale)) {
      ASSERT_TRUE(csv.ends_with("\r\n")) << key;
      ASSERT_TRUE(unicode::is_valid_utf8(csv)) << key;
    }
    const std::string tagged = render_tagged_csv(r, *config, *locale);
    const Table table = tagged_table(r, categories, *locale);
    const std::vector<std::size_t> counts = csv_field_counts(tagged);
    // One CSV record for the header plus one per row of the tagged table, so a cell's CRLF that
    // escaped quoting would show up here as an extra record.
    ASSERT_EQ(counts.size(), table.rows.size() + 1);
    ASSERT_TRUE(std::all_of(counts.begin(), counts.end(), [](std::size_t n) { return n == 7; }));

    const std::optional<std::string> tsv = report_tsv(r, categories, *locale, "all");
    ASSERT_TRUE(tsv);
    // Seven columns mean six TABs per line; this holds only because tsv_cell turns TABs and line
    // breaks inside cells into spaces.
    ASSERT_EQ(static_cast<std::size_t>(std::count(tsv->begin(), tsv->end(), '\n')), table.rows.size() + 1);
    ASSERT_EQ(static_cast<std::size_t>(std::count(tsv->begin(), tsv->end(), '\t')), 6 * (table.rows.size() + 1));
    for (std::string_view key : kTabKeys) ASSERT_TRUE(report_tsv(r, categories, *locale, key)) << key;

    const std::string filename = report_filename(r);
    ASSERT_TRUE(filename.ends_with("-robots-audit-2026-12-14")) << filename;
    // The host part comes from the corpus file name through site_url; the whole name must be
    // lowercase letters, digits and hyphens.
    ASSERT_EQ(filename.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << filename;
  }
  // Guards against a corpus too small to be worth the loop.
  EXPECT_GE(files, testing::kMinCorpusFiles);
}

}  // namespace
}  // namespace korvex
