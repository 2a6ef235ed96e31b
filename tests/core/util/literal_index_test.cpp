// The literal index over a list of patterns: for a text it lists, in pattern
// order, the patterns whose literal needs the text meets, and never leaves
// out one that matches.

#include "util/literal_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "util/regex.h"

namespace korvex {
namespace {

const std::vector<std::string> kPatterns = {
    "^/wp-admin",                          // 0: a prefix
    "/trackback",                          // 1: a piece
    "(^|/)(graphql|graphiql)(/|$|\\?)",    // 2: one of a set
    "(?i)wordpress",                       // 3: no needs: a candidate for every text
    "^/(?:install|update|cron)\\.php",     // 4: prefix, piece and set
    "admin",                               // 5: a piece inside another piece
    "^/wp-admin/x$",                       // 6: the same prefix as 0, longer
    "min",                                 // 7: ends where "admin" ends
};

std::vector<std::uint32_t> candidates(const LiteralIndex& index, std::string_view text) {
  std::vector<std::uint32_t> out{99};  // cleared by the call
  index.candidates(text, out);
  return out;
}

TEST(LiteralIndex, ListsThePatternsWhoseNeedsTheTextMeets) {
  const LiteralIndex index(kPatterns);
  ASSERT_EQ(index.size(), kPatterns.size());
  const struct {
    const char* text;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"", {3}},
      {"/nothing/here", {3}},
      {"/wp-admin/", {0, 3, 5, 7}},
      {"/wp-admin/x", {0, 3, 5, 6, 7}},
      {"/x/wp-admin/", {3, 5, 7}},  // the prefix is not at the start
      {"/blog/trackback/trackback", {1, 3}},
      {"/api/graphiql?x", {2, 3}},
      {"/cron.php", {3, 4}},
      {"/cron.txt", {3}},
      {"/administration", {3, 5, 7}},
      {"/mint", {3, 7}},
      {"\xE2\x82\xAC/admin\xC3\xA9", {3, 5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(candidates(index, c.text), c.expected);
  }
}

TEST(LiteralIndex, NeverLeavesOutAMatchingPattern) {
  const LiteralIndex index(kPatterns);
  std::vector<Regex> compiled;
  for (const std::string& p : kPatterns) compiled.push_back(Regex::must(p));
  const char* texts[] = {"/wp-admin",        "/WordPress/", "/graphql",   "/v1/graphql/", "/update.php?x=1",
                         "/my-admin-panel", "/trackbacks", "/x/install.php", "/wp-admin/x", "/admin"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::vector<std::uint32_t> listed = candidates(index, text);
    for (std::uint32_t i = 0; i < compiled.size(); ++i) {
      if (compiled[i].is_match(text)) {
        EXPECT_TRUE(std::find(listed.begin(), listed.end(), i) != listed.end()) << kPatterns[i];
      }
    }
  }
}

TEST(LiteralIndex, PlainTextsWithAndWithoutCase) {
  const std::vector<std::string_view> texts = {"<script", "a(b", "\\Q", "php warning:", "", "<b>"};
  const LiteralIndex exact = LiteralIndex::of_literals(texts);
  const LiteralIndex caseless = LiteralIndex::of_literals(texts, /*ascii_caseless=*/true);
  const struct {
    const char* text;
    std::vector<std::uint32_t> exact;
    std::vector<std::uint32_t> caseless;
  } cases[] = {
      {"", {4}, {4}},
      {"x<script>a(b", {0, 1, 4}, {0, 1, 4}},
      {"<SCRIPT>A(B", {4}, {0, 1, 4}},
      {"PHP Warning: x \\Q", {2, 4}, {2, 3, 4}},
      {"<B><b>", {4, 5}, {4, 5}},
      {"\xC3\x89<sCrIpT", {4}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(candidates(exact, c.text), c.exact);
    EXPECT_EQ(candidates(caseless, c.text), c.caseless);
  }
}

TEST(LiteralIndex, EmptyListAndTooManyPiecesToTabulate) {
  EXPECT_TRUE(candidates(LiteralIndex(), "/x").empty());
  EXPECT_TRUE(candidates(LiteralIndex(std::vector<std::string>{}), "/x").empty());

  // Long pieces holding every ASCII character, beyond what the automaton
  // tabulates: the index still answers by the needs alone.
  std::vector<std::string> huge;
  for (int b = 1; b < 128; ++b) {
    std::string piece(5000, 'a');
    piece += static_cast<char>(b);
    huge.push_back(regex_escape(piece));
  }
  huge.push_back("^/only");
  const LiteralIndex index(huge);
  EXPECT_EQ(candidates(index, "/only/here"), std::vector<std::uint32_t>{127});
  const std::string text = std::string(5000, 'a') + "b";
  EXPECT_EQ(candidates(index, text), std::vector<std::uint32_t>{'b' - 1});
}

}  // namespace
}  // namespace korvex
