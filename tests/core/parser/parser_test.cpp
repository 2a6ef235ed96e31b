// What the parser builds: lines, groups and the stored directives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helpers.h"

namespace korvex {
namespace {

using testing::parse;

// Checks what the parser builds rather than what it reports. It covers how split_lines breaks
// text, the kind, directive and value of each line, how user-agent runs form groups and where
// their end lines fall, and what each directive stores. Further tests cover a doubled byte-order
// mark, an HTML page, bytes that are not UTF-8 and once-per-file findings over many lines.
TEST(SplitLines, EveryBreakKindAndTheLastPiece) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> lines;
  };
  // CR, LF and CRLF each end a line, and the piece after the last break is always a line, so n
  // breaks give n+1 lines. CRLF counts once, while LF CR and CR CR LF count twice.
  const Case cases[] = {
      {"empty text is one empty line", "", {""}},
      {"no break", "a", {"a"}},
      {"trailing LF leaves an empty last line", "a\n", {"a", ""}},
      {"CRLF is one break", "a\r\nb\r\n", {"a", "b", ""}},
      {"lone CR", "a\rb", {"a", "b"}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

TEST(Parser, ClassifiesEveryLine) {
  // The text ends with a space and a tab and no break, giving twelve lines.
  const std::string text =
      "User-agent: *\n"
      "\n"
      "  # note\n"
      "Disallow: /a # why\n"
      "Disallow /b\n"
      "Crawl-delay: 2\n"
      "Sitemap: https://a.test/s.xml\n"
      "Host: a.test\n"
      "Clean-param: ref /\n"
      "X-Thing: 1\n"
      "Dissalow\xEF\xBC\x9A /c\n"
      " \t";
  struct Expected {
    LineKind kind;
    std::optional<std::string> directive;
    const char* value;
  };
  const Expected expected[] = {
      {LineKind::user_agent, "user-agent", "*"},
      {LineKind::blank, std::nullopt, ""},
      {LineKind::comment, std::nullopt, ""},
      {LineKind::rule, "disallow", "/a"},
      {LineKind::not_field_value, std::nullopt, ""},
      {LineKind::crawl_delay, "crawl-delay", "2"},
      {LineKind::sitemap, "sitemap", "https://a.test/s.xml"},
      {LineKind::host, "host", "a.test"},
      {LineKind::clean_param, "clean-param", "ref /"},
      {LineKind::other, "x-thing", "1"},
      {LineKind::rule, "disallow", "/c"},
      {LineKind::blank, std::nullopt, ""},
  };
  const ParsedRobots doc = parse(text);
  const auto raw = split_lines(text);
  ASSERT_EQ(doc.lines.size(), std::size(expected));
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    SCOPED_TRACE(raw[i]);
    const RobotsLine& line = doc.lines[i];
    // Line numbers are 1-based, and each line keeps its raw text.
    EXPECT_EQ(line.line, i + 1);
    EXPECT_EQ(line.text, raw[i]);
    EXPECT_EQ(line.kind, expected[i].kind);
    EXPECT_EQ(line.directive, expected[i].directive);
    EXPECT_EQ(line.value, expected[i].value);
  }
}

TEST(Parser, FormsGroupsFromRunsOfUserAgentLines) {
  struct Case {
    const char* name;
    const char* text;
    // Per group: its tokens, rule count, start line and end line.
    std::vector<std::tuple<std::vector<std::string>, std::size_t, std::uint32_t, std::uint32_t>> groups;
  };
  // A group ends at its last agent, rule or crawl-delay line. Blank, comment, unknown, sitemap and
  // host lines neither split a run nor extend it. Rules and crawl-delays before the first agent
  // join no group.
  const Case cases[] = {
      {"blank line inside a run", "User-agent: a\n\nUser-agent: b\nDisallow: /", {{{"a", "b"}, 1, 1, 4}}},
      {"an agent after a rule starts a group", "User-agent: a\nDisallow: /\nUser-agent: b",
       {{{"a"}, 1, 1, 2}, {{"b"}, 0, 3, 3}}},
      {"sitemap and host do not split a run", "User-agent: a\nSitemap: https://a.test/s\nHost: h\nUser-agent: b\nAllow: /x",
       {{{"a", "b"}, 1, 1, 5}}},
      {"crawl-delay does not end a run", "User-agent: a\nCrawl-delay: 1\nUser-agent: b", {{{"a", "b"}, 0, 1, 3}}},
      {"comments and unknown fields keep end line", "User-agent: a\nDisallow: /x\n# c\nFoo: 1\n", {{{"a"}, 1, 1, 2}}},
      {"rule before agents belongs to none", "Disallow: /x\nCrawl-delay: 3\nUser-agent: a", {{{"a"}, 0, 3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedRobots doc = parse(c.text);
    ASSERT_EQ(doc.groups.size(), c.groups.size());
    for (std::size_t g = 0; g < doc.groups.size(); ++g) {
      const Group& group = doc.groups[g];
      const auto& [tokens, rules, start, end] = c.groups[g];
      std::vector<std::string> got;
      for (const UserAgent& agent : group.user_agents) got.push_back(agent.token);
      EXPECT_EQ(got, tokens);
      EXPECT_EQ(group.rules.size(), rules);
      EXPECT_EQ(group.start_line, start);
      EXPECT_EQ(group.end_line, end);
    }
  }
}

TEST(Parser, StoresWhatEachDirectiveContributes) {
  const ParsedRobots doc = parse(
      "User-agent: Googlebot/2.1\n"
      "User-agent: /odd\n"
      "User-agent:\n"
      "Disallow:\n"
      "Allow: /pub # c\n"
      "Crawl-delay: nope\n"
      "Crawl-delay: 4.5\n"
      "Crawl-delay: 9\n"
      "Sitemap: https://a.test/s.xml\n"
      "Sitemap: a.test/s.xml\n"
      "Host: first.test\n"
      "Host: second.test\n"
      "Clean-param: a&&b\n"
      "Clean-param: sid /forum/*.php x\n"
      "Unknown-Field: v:w\n");
  // One group takes all three agents. The token is the lowercase name before the slash, /odd is
  // kept with an empty token, and the empty agent is stored too.
  ASSERT_EQ(doc.groups.size(), 1u);
  const Group& group = doc.groups[0];
  ASSERT_EQ(group.user_agents.size(), 3u);
  EXPECT_EQ(group.user_agents[0].value, "Googlebot/2.1");
  EXPECT_EQ(group.user_agents[0].token, "googlebot");
  EXPECT_EQ(group.user_agents[1].token, "");  // stored although invalid
  EXPECT_EQ(group.user_agents[2].value, "");
  // The empty Disallow is stored as a rule with an empty path.
  ASSERT_EQ(group.rules.size(), 2u);
  EXPECT_EQ(group.rules[0].path, "");
  EXPECT_EQ(group.rules[0].type, RuleType::disallow);
  EXPECT_EQ(group.rules[1].path, "/pub");
  EXPECT_EQ(group.rules[1].type, RuleType::allow);
  EXPECT_EQ(group.rules[1].line, 5u);
  // nope is skipped, 4.5 is kept and 9 is ignored. end_line 8 shows that the later sitemap, host,
  // clean-param and unknown lines do not extend the group.
  EXPECT_EQ(group.crawl_delay, 4.5);  // the first valid one
  EXPECT_EQ(group.end_line, 8u);

  // A sitemap without a scheme is still stored, marked invalid, with its raw URL and line.
  ASSERT_EQ(doc.sitemaps.size(), 2u);
  EXPECT_TRUE(doc.sitemaps[0].valid);
  EXPECT_FALSE(doc.sitemaps[1].valid);
  EXPECT_EQ(doc.sitemaps[1].url, "a.test/s.xml");
  EXPECT_EQ(doc.sitemaps[1].line, 10u);

  // Only the first Host is kept.
  ASSERT_TRUE(doc.host.has_value());
  EXPECT_EQ(doc.host->value, "first.test");
  EXPECT_EQ(doc.host->line, 11u);

  // a&&b splits on & with the empty piece dropped and takes / as its path. Three words keep the
  // path but mark the entry invalid.
  ASSERT_EQ(doc.clean_params.size(), 2u);
  EXPECT_EQ(doc.clean_params[0].params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.clean_params[0].path, "/");
  EXPECT_TRUE(doc.clean_params[0].valid);
  EXPECT_EQ(doc.clean_params[1].path, "/forum/*.php");
  EXPECT_FALSE(doc.clean_params[1].valid);

  // The name is lowercased, and the value keeps every colon after the first.
  ASSERT_EQ(doc.other_directives.size(), 1u);
  EXPECT_EQ(doc.other_directives[0].name, "unknown-field");
  EXPECT_EQ(doc.other_directives[0].value, "v:w");
  EXPECT_EQ(doc.other_directives[0].line, 15u);
}

TEST(Parser, ByteOrderMarkIsRemovedButCounted) {
  const std::string text = "\xEF\xBB\xBF\xEF\xBB\xBFUser-agent: *";
  const ParsedRobots doc = parse(text);
  // byte_len counts the input as given, the removed mark included.
  EXPECT_EQ(doc.byte_len, text.size());
  // Only one mark is removed; the second stands before the field name, so
  // crawlers skip the line.
  EXPECT_EQ(doc.lines[0].text, "\xEF\xBB\xBFUser-agent: *");
  EXPECT_EQ(doc.lines[0].kind, LineKind::user_agent);
  EXPECT_TRUE(doc.groups.empty());
  // The mark that is left is reported once as an invisible character.
  EXPECT_EQ(testing::issues_with(doc, "parser.invisibleChar").size(), 1u);
}

TEST(Parser, HtmlPageStillParsesItsLines) {
  const ParsedRobots doc = parse("<!doctype html>\n<html><body>User-agent: *</body></html>\n");
  // The trailing break adds an empty third line.
  EXPECT_EQ(doc.lines.size(), 3u);
  EXPECT_EQ(doc.lines[0].kind, LineKind::not_field_value);
  EXPECT_EQ(doc.lines[1].kind, LineKind::other);  // "<html><body>user-agent" is no directive name
  EXPECT_FALSE(testing::issues_with(doc, "parser.unknownDirective").empty());
}

TEST(Parser, BytesThatAreNotUtf8AreReadAsReplacementCharacters) {
  const std::string text = "User-agent: *\nDisallow: /\xC3\n\xFF";
  const ParsedRobots doc = parse(text);
  EXPECT_EQ(doc.byte_len, text.size());
  ASSERT_EQ(doc.groups.size(), 1u);
  // The lone lead byte ending the path is stored as a replacement character, and invalidUtf8 is
  // raised once for the whole text.
  EXPECT_EQ(doc.groups[0].rules[0].path, "/\xEF\xBF\xBD");
  EXPECT_EQ(testing::issues_with(doc, "parser.invalidUtf8").size(), 1u);
}

TEST(Parser, OncePerFileFindingsAcrossManyLines) {
  std::string text;
  // 20000 lines, each with an invisible character, a homoglyph and a full-width colon.
  for (int i = 0; i < 20000; ++i) text += "\xE2\x80\x8BUs\xD0\xB5r-agent\xEF\xBC\x9A x\n";
  const ParsedRobots doc = parse(text);
  // invisibleChar and fullwidthColon are raised once per file, while homoglyph is raised once per
  // line.
  EXPECT_EQ(testing::issues_with(doc, "parser.invisibleChar").size(), 1u);
  EXPECT_EQ(testing::issues_with(doc, "parser.fullwidthColon").size(), 1u);
  EXPECT_EQ(testing::issues_with(doc, "parser.homoglyph").size(), 20000u);
}

}  // namespace
}  // namespace korvex
