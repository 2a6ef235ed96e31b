// The shipped default rules: they load, every pattern in them compiles, and
// the crawler catalogue has the shape the reports rely on.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>

#include "config/loader.h"
#include "util/embedded.h"
#include "util/unicode.h"

namespace korvex {
namespace {

const CompiledConfig& the_default() {
  static const CompiledConfigPtr* loaded = [] {
    auto r = load_config(std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? new CompiledConfigPtr(*r) : nullptr;
  }();
  if (!loaded) std::abort();
  return **loaded;
}

TEST(DefaultConfig, LoadsAndIsShippedVerbatim) {
  const CompiledConfig& c = the_default();
  EXPECT_EQ(default_config_text(), embedded::builtin_default_toml());
  EXPECT_EQ(c.config.tool.name, "korvex");
  EXPECT_EQ(c.config.tool.vendor, "Velmora");
  EXPECT_TRUE(c.config.crawlers.bot_ua);
  EXPECT_TRUE(c.disabled.empty());
  EXPECT_TRUE(c.levels.empty());
  const Checks& k = c.config.checks;
  const ReconChecks& r = k.recon;
  EXPECT_TRUE(k.seo_traps && k.sitemaps && k.absolute_urls && k.security);
  EXPECT_TRUE(r.cms && r.generators && r.cloud && r.hosts && r.api && r.data && r.extensions && r.comments);
}

TEST(DefaultConfig, CrawlerCatalogue) {
  const Crawlers& crawlers = the_default().config.crawlers;
  const std::map<std::string, std::size_t> expected = {
      {"search", 27}, {"ai-training", 33}, {"ai-search", 14}, {"ai-scraper", 2}, {"social", 9}, {"seo", 29},
      {"ads", 8},     {"archive", 4},      {"marketing", 1},  {"scraper", 3},    {"retired", 4},
  };
  std::map<std::string, std::size_t> counts;
  for (const std::string& category : crawlers.categories) counts[category] = 0;
  std::size_t with_ua = 0, with_note = 0;
  for (const Crawler& crawler : crawlers.list) {
    SCOPED_TRACE(crawler.name);
    ++counts[crawler.category];
    with_ua += crawler.ua.has_value();
    with_note += crawler.note.has_value();
    EXPECT_FALSE(crawler.tokens.empty());
    for (const std::string& token : crawler.tokens) EXPECT_EQ(token, unicode::to_lower(token));
  }
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(crawlers.list.size(), 134u);
  EXPECT_EQ(with_ua, 49u);
  EXPECT_EQ(with_note, 23u);
  EXPECT_EQ(crawlers.ai_categories, (std::vector<std::string>{"ai-training", "ai-search"}));
  // 133 distinct tokens, already lower case.
  EXPECT_EQ(crawlers.legacy_tokens.size(), 133u);
  EXPECT_EQ(the_default().legacy_tokens.size(), 133u);
  for (const std::string& token : crawlers.legacy_tokens) EXPECT_TRUE(the_default().legacy_tokens.contains(token));
}

// Every configured pattern turns into exactly one compiled pattern (plus one
// keyword pattern per signature with keywords); none is skipped.
TEST(DefaultConfig, EveryPatternCompiles) {
  const CompiledConfig& c = the_default();
  const Config& k = c.config;
  EXPECT_TRUE(k.recon.cms.disabled.empty());

  std::size_t configured = k.security.ignore.size() + 4 /* hosts */ + 7 /* data */ + 12 /* comments */;
  for (const SecuritySignature& s : k.security.signatures) configured += !s.keywords.empty() + s.pattern.has_value();
  for (const CmsSignature& s : k.recon.cms.signatures) configured += s.strong.size() + s.weak.size() + s.comments.size();
  for (const GeneratorSignature& g : k.recon.generators) configured += g.comments.size();
  for (const CloudProvider& p : k.recon.cloud.providers) {
    configured += 1;
    for (std::size_t at = p.bucket.find("path:"); at != std::string::npos; at = p.bucket.find("path:", at + 1))
      ++configured;
  }
  configured += k.recon.api.signatures.size() + k.recon.data.feed_kinds.size() + k.recon.data.portal_kinds.size();

  std::size_t compiled = c.security_ignore.size() + 4 + 7 + 12;
  for (const auto& s : c.security_signatures) compiled += s.patterns.size();
  for (const auto& s : c.cms_signatures) compiled += s.strong.size() + s.weak.size() + s.comments.size();
  for (const auto& g : c.generators) compiled += g.comments.size();
  for (const auto& p : c.cloud_providers) {
    compiled += 1;
    for (const auto& alternative : p.bucket)
      for (const auto& part : alternative) compiled += std::holds_alternative<BucketPath>(part);
  }
  compiled += c.api_signatures.size() + c.data.feed_kinds.size() + c.data.portal_kinds.size();

  EXPECT_EQ(compiled, configured);
  EXPECT_GT(compiled, 400u);
  EXPECT_EQ(c.security_signatures.size(), k.security.signatures.size());
  EXPECT_EQ(c.cms_signatures.size(), k.recon.cms.signatures.size());
  EXPECT_EQ(c.cloud_providers.size(), k.recon.cloud.providers.size());
  EXPECT_FALSE(c.extensions.empty());
  for (const auto& [ext, info] : c.extensions) EXPECT_EQ(ext, unicode::to_lower(ext));
}

}  // namespace
}  // namespace korvex
