/*
 * Checks the issue and severity model against small tables. A locale maps message ids, some with
 * allow or disallow variants and one with plural forms, to templates. new_issue and an IssueSink
 * turn an id plus arguments into an Issue whose message is filled from that locale.
 * comparable_message, has_issue and the written names of severities, levels, kinds and rule types
 * are each checked case by case. comment_text is checked for how it trims the text after a "#" and
 * for its cut at 2000 characters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "model/issue.h"
#include "model/level.h"
#include "model/robots.h"
#include "model/severity.h"

namespace korvex {
namespace {

// Each template carries its own key's wording ("plain", "allow variant", "disallow variant"), so a
// test can tell from the message alone which key new_issue looked up.
LocalePtr test_locale() {
  Messages m;
  m.emplace("seo.trailingSlash", MessageEntry(std::string("plain {path}")));
  // A suffix selects the key id + "." + suffix, as the unknown "x.unknown" with suffix "hint"
  // shows by falling back to "x.unknown.hint".
  m.emplace("seo.trailingSlash.allow", MessageEntry(std::string("allow variant {path}")));
  m.emplace("seo.trailingSlash.disallow", MessageEntry(std::string("disallow variant {path}")));
  // The plural form is chosen from the "n" argument: "1" picks "one", giving "1 byte too long",
  // and "4" picks "other", giving "4 bytes too long".
  m.emplace("parser.longLine",
            MessageEntry(PluralForms{{"one", "{n} byte too long"}, {"other", "{n} bytes too long"}}));
  // LocalePtr is a shared pointer to a const Locale; IssueSink keeps one, while new_issue takes
  // the Locale by reference.
  return std::make_shared<const Locale>(Locale{"en", std::move(m)});
}

// Each "yes" pattern is built only from "/" and "*", with at most one closing "$", and can match
// the root "/" and every longer path.
TEST(BlocksEverything, Paths) {
  // Every pattern that matches every path, also without the leading "/" or
  // with it after a "*"; crawler_reading_test holds them against the matcher.
  for (const char* yes : {"/", "/*", "/**", "*", "**", "*$", "/*$", "/**$", "*/", "*/*", "**/*", "*/*$"})
    EXPECT_TRUE(blocks_everything(yes)) << yes;
  for (const char* no : {"", "/$", "$", "/ ", "/a", "//", "*/$", "/*/", "*//", "/*a", "*$$", "/$*", "/**/"})
    EXPECT_FALSE(blocks_everything(no)) << no;
}

// The suffix changes only the lookup key. The stored id stays the bare id, and the suffix is kept
// on its own, as an empty string when none is given.
TEST(Issue, MessageKeyAndStoredId) {
  const LocalePtr locale = test_locale();
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string_view> suffix;
    MessageArgs args;
    const char* message;
  };
  const Case cases[] = {
      {"plain id", "seo.trailingSlash", std::nullopt, {{"path", "/a"}}, "plain /a"},
      {"allow variant", "seo.trailingSlash", "allow", {{"path", "/a"}}, "allow variant /a"},
      {"disallow variant", "seo.trailingSlash", "disallow", {{"path", "/b"}}, "disallow variant /b"},
      {"plural message", "parser.longLine", std::nullopt, {{"n", "1"}}, "1 byte too long"},
      {"unknown key is the message", "x.unknown", std::nullopt, {{"n", "1"}}, "x.unknown"},
      {"unknown variant key is the message", "x.unknown", "hint", {}, "x.unknown.hint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kind, level and line pass straight through to the Issue, so only id, message and suffix vary
    // across the cases.
    const Issue issue = new_issue(*locale, IssueKind::seo_trap, Level::warning, 3u, c.id, c.args, c.suffix);
    EXPECT_EQ(issue.id, c.id);
    EXPECT_EQ(issue.message, c.message);
    EXPECT_EQ(issue.kind, IssueKind::seo_trap);
    EXPECT_EQ(issue.level, Level::warning);
    EXPECT_EQ(issue.line, std::optional<std::uint32_t>(3u));
    EXPECT_EQ(issue.suffix, c.suffix.value_or(""));
  }
}

TEST(Issue, ComparedWithoutTheLinesItsMessageNames) {
  Messages m;
  m.emplace("sitemap.duplicate", MessageEntry(std::string("listed on line {line}.")));
  m.emplace("seo.duplicate", MessageEntry(std::string("\"{rule}\" repeats line {line}{scope}.")));
  const Locale locale{"en", std::move(m)};
  const Issue one = new_issue(locale, IssueKind::sitemap, Level::info, 9u, "sitemap.duplicate", {{"line", "4"}});
  const Issue moved = new_issue(locale, IssueKind::sitemap, Level::info, 12u, "sitemap.duplicate", {{"line", "7"}});
  EXPECT_EQ(one.message, "listed on line 4.");
  EXPECT_EQ(comparable_message(one), "listed on line .");
  EXPECT_EQ(comparable_message(one), comparable_message(moved));
  // Every other argument still tells issues apart.
  const Issue a = new_issue(locale, IssueKind::seo_trap, Level::info, 3u, "seo.duplicate",
                            {{"rule", "Disallow: /a"}, {"line", "2"}, {"scope", ""}});
  // Only the "rule" value differs from a, so the two comparable forms must differ.
  const Issue b = new_issue(locale, IssueKind::seo_trap, Level::info, 3u, "seo.duplicate",
                            {{"rule", "Disallow: /b"}, {"line", "2"}, {"scope", ""}});
  EXPECT_NE(comparable_message(a), comparable_message(b));
  // A message that names no line is compared as it is.
  const Issue plain = new_issue(locale, IssueKind::seo_trap, Level::info, 3u, "seo.duplicate", {{"rule", "x"}});
  // With no "line" argument, unlined stays empty and comparable_message falls back to the full
  // message.
  EXPECT_TRUE(plain.unlined.empty());
  EXPECT_EQ(comparable_message(plain), plain.message);
}

TEST(Issue, WithoutLineHasNoLine) {
  const Issue issue = new_issue(*test_locale(), IssueKind::fetch, Level::info, std::nullopt, "fetch.warn.x");
  EXPECT_FALSE(issue.line.has_value());
}

// The sink stamps its own kind on every issue it takes and keeps the issues in the order they were
// pushed.
TEST(IssueSink, EveryIssueTakesTheSinksKindInPushOrder) {
  IssueSink sink(test_locale(), IssueKind::seo_trap);
  push_issue(sink, Level::error, std::nullopt, "parser.longLine", {{"n", "4"}});
  // The line is given as a plain int 7 and comes back as the optional uint32 7.
  push_issue_with_suffix(sink, Level::info, 7, "seo.trailingSlash", {{"path", "/x"}}, "disallow");
  push_issue(sink, Level::warning, 2u, "lint.legacyBots");
  ASSERT_EQ(sink.issues.size(), 3u);
  for (const Issue& issue : sink.issues) EXPECT_EQ(issue.kind, IssueKind::seo_trap);
  EXPECT_EQ(sink.issues[0].id, "parser.longLine");
  EXPECT_EQ(sink.issues[0].message, "4 bytes too long");
  EXPECT_FALSE(sink.issues[0].line.has_value());
  EXPECT_EQ(sink.issues[1].id, "seo.trailingSlash");
  EXPECT_EQ(sink.issues[1].message, "disallow variant /x");
  EXPECT_EQ(sink.issues[1].line, std::optional<std::uint32_t>(7u));
  EXPECT_EQ(sink.issues[2].level, Level::warning);
}

// has_issue compares whole ids, byte for byte. Prefixes, longer ids and another case all miss. A
// suffix is not part of the id, so "parser.bom" pushed with "hint" is found only as "parser.bom".
TEST(Issue, HasIssueComparesWholeIds) {
  const Locale locale = default_locale();
  const std::vector<Issue> issues = {
      new_issue(locale, IssueKind::syntax, Level::info, 1u, "parser.longLine"),
      new_issue(locale, IssueKind::syntax, Level::info, 2u, "parser.bom", {}, "hint"),
  };
  struct Case {
    const char* id;
    bool found;
  };
  const Case cases[] = {{"parser.longLine", true}, {"parser.long", false}, {"parser.longLines", false},
                        {"Parser.longLine", false}, {"parser.bom", true},   {"parser.bom.hint", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(has_issue(issues, c.id), c.found);
  }
  EXPECT_FALSE(has_issue({}, "parser.longLine"));
}

// parse_severity accepts only the four exact names. severity_of maps anything else to info.
// severity_rank orders high as 0 through info as 3, and unparsed text ranks 3.
TEST(WrittenForms, Severities) {
  struct Case {
    const char* written;
    std::optional<Severity> parsed;
    int rank;
  };
  // Byte for byte: another case, a blank or a level name is no severity and
  // ranks with info, after low.
  const Case cases[] = {{"high", Severity::high, 0},  {"medium", Severity::medium, 1}, {"low", Severity::low, 2},
                        {"info", Severity::info, 3},  {"High", std::nullopt, 3},       {" low", std::nullopt, 3},
                        {"", std::nullopt, 3},        {"error", std::nullopt, 3},      {"urgent", std::nullopt, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(parse_severity(c.written), c.parsed);
    EXPECT_EQ(severity_of(c.written), c.parsed.value_or(Severity::info));
    EXPECT_EQ(severity_rank(c.written), c.rank);
    // Where low and below count alike, everything past medium is low.
    EXPECT_EQ(severity_rank(low_or_above(c.written)), std::min(c.rank, 2));
    if (c.parsed) {
      // Every severity that parses prints back as the same text.
      EXPECT_EQ(severity_name(*c.parsed), c.written);
    }
  }
  // The enum order runs from most to least severe, so an ascending sort puts high first.
  EXPECT_LT(Severity::high, Severity::medium);
  EXPECT_LT(Severity::medium, Severity::low);
  EXPECT_LT(Severity::low, Severity::info);
}

TEST(WrittenForms, EnumerationNames) {
  EXPECT_EQ(level_name(Level::error), "error");
  EXPECT_EQ(level_name(Level::warning), "warning");
  EXPECT_EQ(level_name(Level::info), "info");
  EXPECT_LT(Level::error, Level::warning);
  EXPECT_LT(Level::warning, Level::info);
  // Only seo_trap differs from its enumerator, being written with a hyphen.
  const std::pair<IssueKind, const char*> kinds[] = {
      {IssueKind::syntax, "syntax"}, {IssueKind::seo_trap, "seo-trap"}, {IssueKind::sitemap, "sitemap"},
      {IssueKind::fetch, "fetch"},   {IssueKind::lint, "lint"},         {IssueKind::security, "security"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(issue_kind_name(kind), name);
  EXPECT_EQ(rule_type_name(RuleType::allow), "allow");
  EXPECT_EQ(rule_type_name(RuleType::disallow), "disallow");
}

// comment_text returns the line's number paired with the text after the first "#", trimmed of
// white space, or nullopt when that text is empty. The line's own kind is not what finds the "#":
// a rule line with "#" inside its value yields text too.
TEST(CommentText, TakesTheTrimmedTextAfterTheFirstHash) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> comment;
  };
  const Case cases[] = {
      {"plain comment", "# hello world ", "hello world"},
      {"indented comment", "   #\tnote", "note"},
      {"hash followed by spaces", "#    ", std::nullopt},
      {"lone hash", "#", std::nullopt},
      {"no hash", "Disallow: /private", std::nullopt},
      {"empty line", "", std::nullopt},
      {"hash inside a rule value", "Disallow: /a#b c", "b c"},
      {"only the first hash splits", "# a # b", "a # b"},
      {"Unicode white space is trimmed", "#\u3000 \u00a0note\u2003\u0085", "note"},
      {"non-breaking space alone", "#\u00a0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number 12 given here must come back as the first of the pair.
    RobotsLine line{c.text, "", std::nullopt, 12, LineKind::comment};
    const auto got = comment_text(line);
    if (!c.comment) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 12u);
    EXPECT_EQ(got->second, *c.comment);
  }
}

// 3000 two-byte characters are cut to 2000 characters, which is 4000 bytes, never splitting a
// character.
TEST(CommentText, CutsToTwoThousandCharactersNotBytes) {
  std::string long_comment;
  for (int i = 0; i < 3000; ++i) long_comment += "é";  // two bytes each
  const std::string text = "# " + long_comment;
  RobotsLine line{text, "", std::nullopt, 1, LineKind::comment};
  const auto got = comment_text(line);
  ASSERT_TRUE(got.has_value());
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "é";
  EXPECT_EQ(got->second, expected);

  // Exactly 2000 characters followed by blanks come back whole, without the blanks.
  const std::string exact_text = "#" + std::string(2000, 'x') + "   ";
  RobotsLine exact{exact_text, "", std::nullopt, 1, LineKind::comment};
  EXPECT_EQ(comment_text(exact)->second, std::string(2000, 'x'));
}

}  // namespace
}  // namespace korvex
