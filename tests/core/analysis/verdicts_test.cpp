/*
 * Tests how crawler access summaries become report rows and the AI status card.
 * access_for_crawlers pairs each crawler with an AccessSummary of the parsed document.
 * crawler_results turns those pairs into rows with translated category labels and notes. ai_status
 * groups the crawlers of the requested categories into counts, a headline and a callout, and
 * ai_training_count reads its result back. Most tests share a five-crawler catalogue and a
 * short-text locale, both built once in statics. Other tests cross-check the verdicts against
 * check_access on sample paths, and the shared summaries against access_summary over the shipped
 * crawler list and a slice of corpus files.
 */
#include "analysis/verdicts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/queries.h"
#include "config/loader.h"
#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"

namespace korvex {
namespace {

using testing::parse_english;

// Short texts that show every argument; the keys left out fall back to English.
const Locale& test_locale() {
  // Allocated once and never freed. The placeholders {token}, {label}, {blocked}, {total} and
  // {list} let each case see exactly which values were filled in.
  static const Locale* locale = [] {
    Result<Locale> loaded = locale_from_json("en", R"({
      "agents.category.search": "Search",
      "agents.category.ai-training": "AI training",
      "agents.category.ai-search": "AI search",
      "agents.note.gptbot": "Trains models.",
      "ai.noGroup": "no group",
      "ai.ownGroup": "own {token}",
      "ai.starGroup": "star",
      "ai.headline": "{label}: {blocked} of {total}",
      "ai.callout.none": "none",
      "ai.callout.allBlocked": "all blocked",
      "ai.callout.noneRestricted": "none restricted",
      "ai.callout.noneNamed": "none named",
      "ai.callout.uneven": "uneven: {list}"
    })");
    return new Locale(std::move(loaded.value()));
  }();
  return *locale;
}

// The fourth Crawler field is always left empty. note may be a locale key or plain text, and the
// tests expect both forms.
Crawler crawler(std::string name, std::vector<std::string> tokens, std::string category,
                std::optional<std::string> note = std::nullopt) {
  return Crawler{std::move(name), std::move(tokens), std::move(category), std::nullopt, std::move(note)};
}

const std::vector<Crawler>& catalogue() {
  // The order here is the order of crawler_results and of each AI group. It holds three
  // ai-training crawlers, which gives the "of 3" totals, and one ai-search crawler. Googlebot
  // lists "Googlebot-Image" first, so its own group can only be found through its second token.
  static const auto* list = new std::vector<Crawler>{
      crawler("Googlebot", {"Googlebot-Image", "Googlebot"}, "search"),
      crawler("GPTBot", {"GPTBot"}, "ai-training", "agents.note.gptbot"),
      crawler("ClaudeBot", {"ClaudeBot"}, "ai-training", "Plain note."),
      crawler("CCBot", {"CCBot"}, "ai-training"),
      crawler("PerplexityBot", {"PerplexityBot"}, "ai-search"),
  };
  return *list;
}

// group_used is the matched token in lower case ("googlebot" for a "GOOGLEBOT" line), "*" for the
// star group, or std::nullopt when no group applies. The rule counts are of the rules as written
// in the matched groups, and crawl_delay comes from those groups.
struct Row {
  const char* name;
  std::optional<std::string> group_used;
  bool own_group;
  Verdict verdict;
  bool root_allowed;
  std::uint64_t allow_rules;
  std::uint64_t disallow_rules;
  std::optional<double> crawl_delay;
};

struct FileCase {
  const char* title;
  const char* text;
  std::vector<Row> rows;  // crawlers not listed are not checked
};

TEST(CrawlerResults, EveryVerdictRuleAsTheReportShowsIt) {
  // Traces: in the fourth case both googlebot groups merge, giving Disallow /a and /b (2), Allow /
  // (1) and delay 2, while GPTBot falls back to the star group with delay 5. In the fifth,
  // "gptbot/1.0" matches GPTBot, but "ClaudeBot-Extra" does not match ClaudeBot. An empty Disallow
  // counts as no rule at all.
  const FileCase cases[] = {
      {"empty file: open, no group",
       "",
       {{"Googlebot", std::nullopt, false, Verdict::open, true, 0, 0, std::nullopt},
        {"GPTBot", std::nullopt, false, Verdict::open, true, 0, 0, std::nullopt}}},
      {"star group blocks everything",
       "User-agent: *\nDisallow: /\n",
       {{"Googlebot", "*", false, Verdict::blocked, false, 0, 1, std::nullopt},
        {"CCBot", "*", false, Verdict::blocked, false, 0, 1, std::nullopt}}},
      {"full block with any Allow is partial",
       "User-agent: *\nDisallow: /*\nAllow: /public\n",
       {{"CCBot", "*", false, Verdict::partial, false, 1, 1, std::nullopt}}},
      {"own group found through a later token, merged with a second group of it",
       "User-agent: *\nDisallow: /private\nCrawl-delay: 5\n\n"
       "User-agent: googlebot\nDisallow: /a\n\nUser-agent: GOOGLEBOT\nCrawl-delay: 2\nDisallow: /b\nAllow: /\n",
       {{"Googlebot", "googlebot", true, Verdict::partial, true, 1, 2, 2.0},
        {"GPTBot", "*", false, Verdict::partial, true, 0, 1, 5.0}}},
      {"product token with a version; the rest have no group",
       "User-agent: gptbot/1.0\nDisallow: /\n\nUser-agent: ClaudeBot-Extra\nDisallow: /\n",
       {{"GPTBot", "gptbot", true, Verdict::blocked, false, 0, 1, std::nullopt},
        {"ClaudeBot", std::nullopt, false, Verdict::open, true, 0, 0, std::nullopt}}},
      {"only Allow and empty Disallow rules are open",
       "User-agent: *\nAllow: /\n\nUser-agent: CCBot\nDisallow:\n",
       {{"Googlebot", "*", false, Verdict::open, true, 1, 0, std::nullopt},
        {"CCBot", "ccbot", true, Verdict::open, true, 0, 0, std::nullopt}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.title);
    const ParsedRobots document = parse_english(c.text);
    const std::vector<CrawlerAccess> access = access_for_crawlers(catalogue(), document);
    const std::vector<CrawlerResult> results = crawler_results(access, test_locale());
    // One row per catalogue crawler, whether or not any group applies to it.
    ASSERT_EQ(results.size(), catalogue().size());
    for (const Row& row : c.rows) {
      SCOPED_TRACE(row.name);
      const auto it = std::find_if(results.begin(), results.end(), [&](const CrawlerResult& r) { return r.name == row.name; });
      ASSERT_NE(it, results.end());
      EXPECT_EQ(it->group_used, row.group_used);
      EXPECT_EQ(it->own_group, row.own_group);
      EXPECT_EQ(it->verdict, row.verdict);
      EXPECT_EQ(it->root_allowed, row.root_allowed);
      EXPECT_EQ(it->allow_rules, row.allow_rules);
      EXPECT_EQ(it->disallow_rules, row.disallow_rules);
      EXPECT_EQ(it->crawl_delay, row.crawl_delay);
    }
  }
}

// A rule that never decides a path counts for neither side: the verdict is
// what the access query answers, and the counts stay those of the rules as
// written.
TEST(CrawlerResults, VerdictReadsOnlyTheRulesThatTakeEffect) {
  const FileCase cases[] = {
      {"an Allow in one \"*\" group beats the equal Disallow of another",
       "User-Agent: *\nAllow: /\nUser-Agent: *\nDisallow: /\n",
       {{"Googlebot", "*", false, Verdict::open, true, 1, 1, std::nullopt},
        {"CCBot", "*", false, Verdict::open, true, 1, 1, std::nullopt}}},
      {"a blank line inside a group",
       "User-agent: CCBot\nDisallow: /\n\nAllow: /\n",
       {{"CCBot", "ccbot", true, Verdict::open, true, 1, 1, std::nullopt},
        {"GPTBot", std::nullopt, false, Verdict::open, true, 0, 0, std::nullopt}}},
      {"a longer full block beats every Allow it covers",
       "User-agent: *\nDisallow: /*\nAllow: /\n",
       {{"Googlebot", "*", false, Verdict::blocked, false, 1, 1, std::nullopt}}},
      {"a dead Allow beside a live one",
       "User-agent: *\nDisallow: /*\nAllow: /\nAllow: /public/\n",
       {{"Googlebot", "*", false, Verdict::partial, false, 2, 1, std::nullopt}}},
      {"a Disallow every path of which an Allow decides the same way as nothing",
       "User-agent: GPTBot\nDisallow: /a\nAllow: /a\n\nUser-agent: *\nDisallow: /a\nAllow: /a/\n",
       {{"GPTBot", "gptbot", true, Verdict::open, true, 1, 1, std::nullopt},
        {"CCBot", "*", false, Verdict::partial, true, 1, 1, std::nullopt}}},
      {"merged groups of one crawler",
       "User-agent: GPTBot\nDisallow: /\n\nUser-agent: *\nDisallow: /x\n\nUser-agent: GPTBot\nAllow: /\n",
       {{"GPTBot", "gptbot", true, Verdict::open, true, 1, 1, std::nullopt},
        {"CCBot", "*", false, Verdict::partial, true, 0, 1, std::nullopt}}},
  };
  // These paths reach each rule in the cases: the root, both forms of /a, /x, /public/ and a path
  // that no rule other than a full block covers.
  const std::vector<std::string> paths = {"/", "/a", "/a/", "/x", "/public/", "/index.html"};
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.title);
    const ParsedRobots document = parse_english(c.text);
    const std::vector<CrawlerAccess> access = access_for_crawlers(catalogue(), document);
    for (const Row& row : c.rows) {
      SCOPED_TRACE(row.name);
      const auto it = std::find_if(access.begin(), access.end(),
                                   [&](const CrawlerAccess& a) { return a.crawler->name == row.name; });
      ASSERT_NE(it, access.end());
      const AccessSummary& got = it->summary;
      EXPECT_EQ(got.token, row.group_used);
      EXPECT_EQ(got.verdict, row.verdict);
      EXPECT_EQ(got.root_allowed, row.root_allowed);
      EXPECT_EQ(got.allow_rules, row.allow_rules);
      EXPECT_EQ(got.disallow_rules, row.disallow_rules);
      // The summary built for many crawlers at once must agree with asking access_summary for this
      // one crawler.
      EXPECT_EQ(got.verdict, access_summary(document.groups, it->crawler->tokens).verdict);
      // The verdict says what the access query answers on these paths.
      std::size_t refused = 0;
      for (const std::string& path : paths) {
        if (!check_access(document, it->crawler->tokens, path).allowed) ++refused;
      }
      // Open means no path is refused and blocked means every path is refused. For partial, the
      // test checks only that at least one path is refused.
      switch (row.verdict) {
        case Verdict::open: EXPECT_EQ(refused, 0u); break;
        case Verdict::blocked: EXPECT_EQ(refused, paths.size()); break;
        case Verdict::partial: EXPECT_NE(refused, 0u); break;
      }
    }
  }
}

TEST(CrawlerResults, CopyTheCatalogueAndTranslateLabelsAndNotes) {
  // An empty document leaves every crawler open, so only the copied catalogue fields and the texts
  // are under test.
  const std::vector<CrawlerAccess> access = access_for_crawlers(catalogue(), parse_english(""));
  const std::vector<CrawlerResult> results = crawler_results(access, test_locale());
  ASSERT_EQ(results.size(), 5u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(catalogue()[i].name);
    EXPECT_EQ(results[i].name, catalogue()[i].name);
    EXPECT_EQ(results[i].category, catalogue()[i].category);
    EXPECT_EQ(results[i].tokens, catalogue()[i].tokens);
  }
  // The label goes through the key "agents.category.search"; Googlebot has no note, so none is
  // produced.
  EXPECT_EQ(results[0].category_label, "Search");
  EXPECT_EQ(results[0].note, std::nullopt);
  EXPECT_EQ(results[1].note, "Trains models.");  // a dictionary key
  EXPECT_EQ(results[2].note, "Plain note.");     // plain text comes back as written

  // A category without a dictionary entry shows its key.
  const std::vector<Crawler> odd{crawler("Odd", {"odd"}, "no-such")};
  EXPECT_EQ(crawler_results(access_for_crawlers(odd, parse_english("")), test_locale())[0].category_label,
            "agents.category.no-such");
}

// Crawlers whose tokens name no group share one worked-out answer; it must
// equal asking the matcher for each crawler on its own.
TEST(CrawlerResults, SharedFallbackEqualsTheMatchersOwnAnswer) {
  const Result<CompiledConfigPtr> config = load_config(std::nullopt);
  ASSERT_TRUE(config.ok()) << config.error();
  // A copy of the shipped list, so the three crawlers appended below do not change the
  // configuration.
  std::vector<Crawler> crawlers = (*config)->config.crawlers.list;
  // Tokens the shipped catalogue does not hold: the star itself, an empty
  // one, and upper-case non-ASCII.
  crawlers.push_back(crawler("Star", {"*"}, "search"));
  crawlers.push_back(crawler("Empty", {""}, "search"));
  crawlers.push_back(crawler("Umlaut", {"ÜBERBOT"}, "search"));

  // Each text targets one of the odd tokens: a lower-case "überbot" group against the "ÜBERBOT"
  // token, a "%%%" agent line, and a "/$" rule. The test requires only that both routes agree, not
  // any particular verdict.
  std::vector<std::string> texts = {
      "",
      "User-agent: *\nDisallow: /\n",
      "User-agent: GPTBot\nUser-agent: *\nDisallow: /x\nCrawl-delay: 3\n",
      "User-agent: überbot\nDisallow: /\n\nUser-agent: %%%\nDisallow: /y\n\nUser-agent: Googlebot\nAllow: /\n",
      "User-agent: bingbot\nDisallow: /$\n",
  };
  // A slice of real files as well.
  std::vector<std::filesystem::path> files = testing::corpus_files();
  // Sorting makes the chosen slice the same on every run, whatever order the directory listing
  // returns.
  std::sort(files.begin(), files.end());
  // Worked numbers: with 4000 or more files the step is 4000 / 100 = 40, so 100 files are read.
  // With 250 files the step is 2, so 125 files are read. With fewer than 100 files the division
  // gives 0 and the step is raised to 1, so every file is read.
  const std::size_t step = std::max<std::size_t>(1, std::min<std::size_t>(files.size(), 4000) / 100);
  for (std::size_t i = 0; i < files.size() && i < 4000; i += step) texts.push_back(testing::read_bytes(files[i]));

  for (std::size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE("text " + std::to_string(t));
    const ParsedRobots document = parse_english(texts[t]);
    const std::vector<CrawlerAccess> access = access_for_crawlers(crawlers, document);
    ASSERT_EQ(access.size(), crawlers.size());
    for (std::size_t i = 0; i < crawlers.size(); ++i) {
      const AccessSummary expected = access_summary(document.groups, crawlers[i].tokens);
      const AccessSummary& got = access[i].summary;
      // Each entry points at the element of the vector passed in and keeps its position, so that
      // vector must outlive the access results.
      ASSERT_EQ(access[i].crawler, &crawlers[i]);
      SCOPED_TRACE(crawlers[i].name);
      EXPECT_EQ(got.token, expected.token);
      EXPECT_EQ(got.specific, expected.specific);
      EXPECT_EQ(got.verdict, expected.verdict);
      EXPECT_EQ(got.root_allowed, expected.root_allowed);
      EXPECT_EQ(got.allow_rules, expected.allow_rules);
      EXPECT_EQ(got.disallow_rules, expected.disallow_rules);
      EXPECT_EQ(got.crawl_delay, expected.crawl_delay);
    }
  }
}

// ai_categories are the categories passed to ai_status. state and callout describe the first
// category only.
struct CardCase {
  const char* title;
  const char* text;
  std::vector<std::string> ai_categories;
  std::string headline;
  std::string state;
  std::string callout;
};

TEST(AiStatusCard, HeadlineAndCalloutStates) {
  const std::vector<std::string> training{"ai-training"};
  // Per the cases, the callout state is "ok" when every crawler is blocked. It is "info" when none
  // is restricted, and also when all are restricted only through the star group with none named.
  // Otherwise it is "warning", listing each crawler that is not blocked, in catalogue order. A
  // category that no crawler uses gets the key as its label and reads 0 of 0, and several
  // headlines are joined with " · ".
  const CardCase cases[] = {
      {"no AI category", "User-agent: *\nDisallow: /\n", {}, "", "info", "none"},
      {"an AI category no crawler uses", "", {"ai-nothing"}, "agents.category.ai-nothing: 0 of 0", "info", "none"},
      {"all blocked through the star group", "User-agent: *\nDisallow: /\n", training, "AI training: 3 of 3", "ok",
       "all blocked"},
      {"all blocked, each its own way",
       "User-agent: GPTBot\nUser-agent: ClaudeBot\nDisallow: /\n\nUser-agent: *\nDisallow: /*\n", training,
       "AI training: 3 of 3", "ok", "all blocked"},
      {"empty file: none restricted", "", training, "AI training: 0 of 3", "info", "none restricted"},
      {"open through their own groups", "User-agent: *\nDisallow: /\n\nUser-agent: GPTBot\nUser-agent: ClaudeBot\n"
       "User-agent: CCBot\nAllow: /\n", training, "AI training: 0 of 3", "info", "none restricted"},
      {"partial star group, none named", "User-agent: *\nDisallow: /private\n", training, "AI training: 0 of 3", "info",
       "none named"},
      {"partial star group and one named partially", "User-agent: *\nDisallow: /private\n\nUser-agent: ClaudeBot\n"
       "Disallow: /drafts\n", training, "AI training: 0 of 3", "warning", "uneven: GPTBot, ClaudeBot, CCBot"},
      {"one blocked by its own group, the rest open", "User-agent: ClaudeBot\nDisallow: /\n", training,
       "AI training: 1 of 3", "warning", "uneven: GPTBot, CCBot"},
      {"two categories: the callout reads the first only", "User-agent: PerplexityBot\nDisallow: /\n",
       {"ai-training", "ai-search"}, "AI training: 0 of 3 \u00B7 AI search: 1 of 1", "info", "none restricted"},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.title);
    const ParsedRobots document = parse_english(c.text);
    const AiStatus status = ai_status(access_for_crawlers(catalogue(), document), c.ai_categories, test_locale());
    EXPECT_EQ(status.headline, c.headline);
    EXPECT_EQ(status.callout.state, c.state);
    EXPECT_EQ(status.callout.text, c.callout);
    // Each requested category gets a group, even one with no crawlers.
    EXPECT_EQ(status.groups.size(), c.ai_categories.size());
  }
}

TEST(AiStatusCard, GroupsCountAndExplainEachCrawler) {
  const ParsedRobots document =
      parse_english("User-agent: *\nDisallow: /private\n\nUser-agent: GPTBot\nDisallow: /\n");
  const std::vector<std::string> categories{"ai-training", "ai-search"};
  const std::vector<CrawlerAccess> access = access_for_crawlers(catalogue(), document);
  const AiStatus status = ai_status(access, categories, test_locale());

  ASSERT_EQ(status.groups.size(), 2u);
  const AiGroup& training = status.groups[0];
  EXPECT_EQ(training.category, "ai-training");
  EXPECT_EQ(training.label, "AI training");
  // GPTBot is blocked by its own group, while ClaudeBot and CCBot fall back to the partial star
  // group; own_groups runs parallel to crawlers.
  EXPECT_EQ(training.counts.open, 0u);
  EXPECT_EQ(training.counts.partial, 2u);
  EXPECT_EQ(training.counts.blocked, 1u);
  ASSERT_EQ(training.crawlers.size(), 3u);
  EXPECT_EQ(training.own_groups, (std::vector<bool>{true, false, false}));

  // An explanation is the group text ("own {token}" or "star") followed by the crawler's note,
  // joined with a space. A note that is a locale key is translated first, and a crawler with no
  // note gets the group text alone.
  const struct {
    std::string name;
    Verdict verdict;
    std::optional<std::string> group_used;
    std::string explanation;
  } expected[] = {
      {"GPTBot", Verdict::blocked, "gptbot", "own gptbot Trains models."},
      {"ClaudeBot", Verdict::partial, "*", "star Plain note."},
      {"CCBot", Verdict::partial, "*", "star"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(training.crawlers[i].name, expected[i].name);
    EXPECT_EQ(training.crawlers[i].verdict, expected[i].verdict);
    EXPECT_EQ(training.crawlers[i].group_used, expected[i].group_used);
    EXPECT_EQ(training.crawlers[i].explanation, expected[i].explanation);
  }
  EXPECT_EQ(status.groups[1].crawlers.size(), 1u);

  // The count reads the ai-training group. With no categories requested, both numbers are zero.
  const AiTrainingCount count = ai_training_count(status);
  EXPECT_EQ(count.blocked, 1u);
  EXPECT_EQ(count.total, 3u);
  const AiTrainingCount none = ai_training_count(ai_status(access, {}, test_locale()));
  EXPECT_EQ(none.blocked, 0u);
  EXPECT_EQ(none.total, 0u);
}

TEST(AiStatusCard, EnglishTexts) {
  const Locale english = default_locale();
  const ParsedRobots document = parse_english("User-agent: GPTBot\nDisallow: /\n");
  const AiStatus status = ai_status(access_for_crawlers(catalogue(), document), std::vector<std::string>{"ai-training"},
                                    english);
  // The shipped English headline adds "blocked". The uneven list names ClaudeBot and CCBot, the
  // crawlers without a blocking group.
  EXPECT_EQ(status.headline, "AI training / LLMs: 1 of 3 blocked");
  EXPECT_EQ(status.callout.text,
            "AI training crawlers are treated unevenly. Still allowed or only partly restricted: ClaudeBot, CCBot.");
  EXPECT_EQ(status.groups[0].crawlers[0].explanation.rfind("Has its own \"gptbot\" group. ", 0), 0u);
  // CCBot has no matching group and no note, so its explanation is the no-group text alone.
  EXPECT_EQ(status.groups[0].crawlers[2].explanation, "No matching group, so everything is allowed.");
}

}  // namespace
}  // namespace korvex
