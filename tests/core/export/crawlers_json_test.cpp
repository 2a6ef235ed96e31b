// The crawler catalogue as JSON: snake_case keys in configuration order, nulls
// for absent values, strings escaped.

#include "export/crawlers_json.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(CrawlersJson, KeysInOrderWithNulls) {
  Crawlers c;
  c.categories = {"search", "ai-training"};
  c.ai_categories = {"ai-training"};
  c.browser_ua = "Mozilla \"5\"";
  // The first crawler fills every optional field; the second leaves ua and note empty so they
  // print as null.
  c.list = {Crawler{"GPTBot", {"gptbot"}, "ai-training", "GPTBot/1.0", "agents.note.gptbot"},
            Crawler{"Google-Extended", {"google-extended"}, "ai-training", std::nullopt, std::nullopt}};
  // bot_ua, never set, prints null, while browser_ua's inner quotes come out escaped;
  // legacy_tokens, also never set, prints as an empty array.
  EXPECT_EQ(crawlers_json(c),
            R"({"categories":["search","ai-training"],"ai_categories":["ai-training"],"browser_ua":"Mozilla \"5\"",)"
            R"("bot_ua":null,"list":[{"name":"GPTBot","tokens":["gptbot"],"category":"ai-training","ua":"GPTBot/1.0",)"
            R"("note":"agents.note.gptbot"},{"name":"Google-Extended","tokens":["google-extended"],)"
            R"("category":"ai-training","ua":null,"note":null}],"legacy_tokens":[]})");
  // After a reset the lists print as [] and browser_ua as "", and bot_ua, now set, prints as a
  // string.
  c = Crawlers{};
  c.bot_ua = "bot";
  EXPECT_EQ(crawlers_json(c),
            R"({"categories":[],"ai_categories":[],"browser_ua":"","bot_ua":"bot","list":[],"legacy_tokens":[]})");
}

}  // namespace
}  // namespace korvex
