// Data feeds, restricted portals, search paths and query parameters with
// their roles, read from the rule paths with the default vocabulary.

#include "recon/data.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

// Parses the text with the English locale and runs data_findings over it, so each case can state
// its input as plain robots text.
ReconData data_of(std::string_view text, const CompiledConfig& config) {
    return data_findings(ReconInput(parse_robots(text, english_locale())), config, english());
}

// Expected labels pass through the same English catalogue, so a case compares against translated
// text rather than against the key itself.
std::string t(std::string_view key) { return translate(english(), key); }

// One rule on its own and everything it should yield; an empty optional, a false flag or an empty
// list means that part of the result must be empty.
struct Case {
  const char* rule;  // on line 2, under "User-agent: *"
  std::optional<std::string> feed;    // kind key
  std::optional<std::string> portal;  // kind key
  bool search_path;
  std::vector<SearchParam> params;
};

TEST(DataFindings, OneRuleAtATime) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  // The table pins the edges: "/Feeds/" matches regardless of case, "prices.csv" under /files/
  // gives no feed while "inventory-2024.csv" does, "x.y" is not a parameter name, "?Q=x" is
  // lower-cased to "q", a query needs its "?" (so "/list&page=1" gives nothing), empty pieces such
  // as "&&=" are skipped, and an absolute address yields no finding at all.
  const Case cases[] = {
      {"Disallow: /feeds/", "recon.data.feed.content", std::nullopt, false, {}},
      {"Disallow: /export/products.csv", "recon.data.feed.export", std::nullopt, false, {}},
      {"Disallow: /files/prices.csv", std::nullopt, std::nullopt, false, {}},
      {"Disallow: /files/inventory-2024.csv", "recon.data.feed.inventory", std::nullopt, false, {}},
      {"Disallow: /*.csv$", "recon.data.feed.file", std::nullopt, false, {}},
      {"Disallow: /Feeds/", "recon.data.feed.content", std::nullopt, false, {}},
      {"Disallow: /wholesale/feed/", "recon.data.feed.content", "recon.data.portal.trade", false, {}},
      {"Disallow: /ir/", std::nullopt, "recon.data.portal.press", false, {}},
      {"Disallow: /members-only/", std::nullopt, "recon.data.portal.other", false, {}},
      {"Disallow: /search/", std::nullopt, std::nullopt, true, {}},
      {"Disallow: /*?s=", std::nullopt, std::nullopt, true, {{"s", "search", {2}}}},
      {"Disallow: /*?q", std::nullopt, std::nullopt, false, {{"q", "search", {2}}}},
      {"Disallow: /*?utm_source=", std::nullopt, std::nullopt, false, {{"utm_source", "tracking", {2}}}},
      {"Disallow: /*?sort=", std::nullopt, std::nullopt, false, {{"sort", "filter", {2}}}},
      {"Disallow: /*?foo=", std::nullopt, std::nullopt, false, {{"foo", "other", {2}}}},
      {"Disallow: /*?x.y=1", std::nullopt, std::nullopt, false, {}},
      {"Disallow: /*?filter[color]=red", std::nullopt, std::nullopt, false, {{"filter[color]", "other", {2}}}},
      {"Disallow: /list?page=1&page=2", std::nullopt, std::nullopt, false, {{"page", "filter", {2, 2}}}},
      {"Disallow: /list&page=1", std::nullopt, std::nullopt, false, {}},
      {"Disallow: /*?Q=x", std::nullopt, std::nullopt, true, {{"q", "search", {2}}}},
      {"Disallow: /*?&&=&sort", std::nullopt, std::nullopt, false, {{"sort", "filter", {2}}}},
      {"Disallow: https://example.com/feeds/search?s=1", std::nullopt, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each rule is the second line of its text, which is why every expected finding and parameter
    // line is 2.
    const ReconData data = data_of(std::string("User-agent: *\n") + c.rule + "\n", *config);
    // The expected path is everything after the first space, e.g. "Disallow: /Feeds/" gives
    // "/Feeds/"; findings quote the path as written, not lower-cased.
    const std::string path = std::string(c.rule).substr(std::string(c.rule).find(' ') + 1);
    if (c.feed) {
      EXPECT_EQ(data.feeds, (std::vector<DataFinding>{{path, 2, t(*c.feed)}}));
    } else {
      EXPECT_TRUE(data.feeds.empty());
    }
    if (c.portal) {
      EXPECT_EQ(data.portals, (std::vector<DataFinding>{{path, 2, t(*c.portal)}}));
    } else {
      EXPECT_TRUE(data.portals.empty());
    }
    if (c.search_path) {
      EXPECT_EQ(data.search.paths, (std::vector<PathLine>{{path, 2}}));
    } else {
      EXPECT_TRUE(data.search.paths.empty());
    }
    EXPECT_EQ(data.search.params, c.params);
  }
}

// Group b repeats group a's first two rules, showing that paths keep their first line while
// parameters collect every line.
TEST(DataFindings, FirstOccurrenceWinsAndParametersSortByRoleThenName) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  const ReconData data = data_of(
      "User-agent: a\n"
      "Disallow: /search/?zz=1&q=x\n"  // 2
      "Disallow: /feed/\n"             // 3
      "Disallow: /*?utm_medium=&sort=\n"  // 4
      "User-agent: b\n"
      "Disallow: /search/?zz=1&q=x\n"  // 6
      "Disallow: /feed/\n"             // 7
      "Disallow: /*?s=&ab=\n"          // 8
      "Disallow: /*?order=\n",         // 9
      *config);
  EXPECT_EQ(data.feeds, (std::vector<DataFinding>{{"/feed/", 3, t("recon.data.feed.content")}}));
  EXPECT_EQ(data.search.paths, (std::vector<PathLine>{{"/search/?zz=1&q=x", 2}, {"/*?s=&ab=", 8}}));
  const std::vector<SearchParam> expected = {
      {"q", "search", {2, 6}},     {"s", "search", {8}},  {"order", "filter", {9}}, {"sort", "filter", {4}},
      {"utm_medium", "tracking", {4}}, {"ab", "other", {8}}, {"zz", "other", {2, 6}},
  };
  EXPECT_EQ(data.search.params, expected);
}

// The table replaces the search keys and both fallback labels, empties feed_kinds and adds one
// portal kind, so every label checked below comes from this text.
TEST(DataFindings, UserVocabularyAndLabels) {
  const auto config = config_over(R"toml(
[recon.data]
search_keys = ["Query", "find"]
feed_fallback = "Plain feed label"
portal_fallback = "recon.data.portal.other"
feed_kinds = []
[[recon.data.portal_kinds]]
pattern = '^vip'
label = "VIP lounge"
)toml");
  ASSERT_TRUE(config);
  const ReconData data = data_of("User-agent: *\nDisallow: /*?Query=x\nDisallow: /vip-club/dump/?find=1\n", *config);
  // With feed_kinds empty the path is still a feed, labelled with feed_fallback word for word
  // since that text is not a catalogue key.
  EXPECT_EQ(data.feeds, (std::vector<DataFinding>{{"/vip-club/dump/?find=1", 3, "Plain feed label"}}));
  // The pattern '^vip' supplies the portal label, so portal_fallback is not used for this path.
  EXPECT_EQ(data.portals, (std::vector<DataFinding>{{"/vip-club/dump/?find=1", 3, "VIP lounge"}}));
  // A key written with capitals never matches the lower-case name.
  EXPECT_EQ(data.search.paths, (std::vector<PathLine>{{"/vip-club/dump/?find=1", 3}}));
  // The name is lower-cased to "query", which then no longer equals the key "Query" and falls to
  // role other; "find" is a key and ranks first.
  EXPECT_EQ(data.search.params,
            (std::vector<SearchParam>{{"find", "search", {3}}, {"query", "other", {2}}}));
}

TEST(DataHelpers, QueryParamNamePushPathLineAndCompare) {
  // The name is the text before the first "=", or the whole piece when there is none; an empty
  // name, a dot or a non-ASCII byte gives nullopt, while "-", "_" and brackets are kept.
  EXPECT_EQ(query_param_name("page=1"), "page");
  EXPECT_EQ(query_param_name("q"), "q");
  EXPECT_EQ(query_param_name("a-b_c[d]=x=y"), "a-b_c[d]");
  EXPECT_EQ(query_param_name("=1"), std::nullopt);
  EXPECT_EQ(query_param_name(""), std::nullopt);
  EXPECT_EQ(query_param_name("x.y=1"), std::nullopt);
  EXPECT_EQ(query_param_name("né=1"), std::nullopt);

  std::vector<PathLine> list;
  push_path_line(list, "/a", 1);
  push_path_line(list, "/b", 2);
  push_path_line(list, "/a", 3);
  EXPECT_EQ(list, (std::vector<PathLine>{{"/a", 1}, {"/b", 2}}));

  const SearchParam search{"z", "search", {}};
  const SearchParam filter{"a", "filter", {}};
  const SearchParam other{"a", "weird", {}};
  const SearchParam other_longer{"ab", "other", {}};
  // Role rank decides first, so "z" as search comes before "a" as filter.
  EXPECT_TRUE(compare_search_params(search, filter));
  EXPECT_FALSE(compare_search_params(filter, search));
  EXPECT_TRUE(compare_search_params(other, other_longer));   // unknown roles rank with "other"; prefix first
  // The comparison is strict: a parameter compared with itself gives false, as sorting requires.
  EXPECT_FALSE(compare_search_params(other, other));

  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  // With no kinds and no catalogue entry, the fallback comes back unchanged.
  EXPECT_EQ(labelled_kind({}, "no such key", "x", english()), "no such key");
  // A matching kind wins over the fallback: "/rss.xml" takes the content label although the
  // fallback key names files.
  EXPECT_EQ(labelled_kind(config->data.feed_kinds, "recon.data.feed.file", "/rss.xml", english()),
            t("recon.data.feed.content"));
}

}  // namespace
}  // namespace korvex::recon
