#pragma once
// Every catalogue crawler's access to the site and the AI status card. The
// matcher decides which groups apply and the verdict; this only asks it once
// per crawler and shapes the answers for the report.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "config/config.h"
#include "i18n/locale.h"
#include "matcher/access.h"
#include "model/robots.h"

namespace korvex {

// What the crawler table and the AI card show of the catalogue that does not
// depend on the file: each crawler's tokens lower-cased, its translated
// category label and note, and the explanations for a crawler that meets no
// group or the "*" groups. Made once per configuration and dictionary and
// shared, read-only, by every report made with them.
struct CrawlerTexts {
  struct Entry {
    std::vector<std::string> lowered_tokens;  // the matcher's lower-casing
    SharedVector<std::string> tokens;         // as configured
    SharedText label;                         // "agents.category.{category}" translated
    std::optional<SharedText> note;           // translated; absent when it has none
    SharedText no_group;                      // AI card explanation when no group applies
    SharedText star_group;                    // AI card explanation when the "*" groups apply
    SharedText server_error;                  // AI card explanation when a server error blocks everything
  };
  std::vector<Entry> entries;  // catalogue order
};

CrawlerTexts make_crawler_texts(std::span<const Crawler> crawlers, const Locale& locale);

// The texts of the configuration's catalogue in the locale, from a small
// per-thread memo that keeps neither the configuration nor the dictionary
// alive.
std::shared_ptr<const CrawlerTexts> crawler_texts_for(const CompiledConfigPtr& config, const LocalePtr& locale);

// The access summary of one catalogue crawler, with the crawler it belongs
// to and its place in the catalogue. The pointer borrows from the
// configuration.
struct CrawlerAccess {
  const Crawler* crawler = nullptr;
  AccessSummary summary;
  std::size_t index = 0;
};

// One entry per catalogue crawler, in catalogue order, each the matcher's
// access summary over the document's groups for the crawler's tokens as
// configured. Every crawler none of whose tokens names a group gets the one
// summary of the groups all such crawlers fall to.
std::vector<CrawlerAccess> access_for_crawlers(std::span<const Crawler> crawlers, const ParsedRobots& document);
std::vector<CrawlerAccess> access_for_crawlers(std::span<const Crawler> crawlers, const CrawlerTexts& texts,
                                               const ParsedRobots& document);

// Whether the crawler's category is exactly `category`.
bool crawler_in_category(const CrawlerAccess& access, std::string_view category);

// The translated label of a crawler category: the text of
// "agents.category.{id}", or that key when no dictionary has it.
std::string category_label(const Locale& locale, std::string_view category);

// The report's crawler table, one row per access, in the same order. The
// form with texts shares them instead of translating; the accesses must be
// of the catalogue the texts were made from.
std::vector<CrawlerResult> crawler_results(std::span<const CrawlerAccess> accesses, const Locale& locale);
std::vector<CrawlerResult> crawler_results(std::span<const CrawlerAccess> accesses, const CrawlerTexts& texts);

// The AI status card: one block per configured AI category, the headline over
// all of them and the callout of the first.
AiStatus ai_status(std::span<const CrawlerAccess> accesses, std::span<const std::string> ai_categories,
                   const Locale& locale);
AiStatus ai_status(std::span<const CrawlerAccess> accesses, std::span<const std::string> ai_categories,
                   const CrawlerTexts& texts, const Locale& locale);

// The summary's AI training count: the first AI block's blocked crawlers and
// all of its crawlers; 0 of 0 without an AI category.
AiTrainingCount ai_training_count(const AiStatus& status);

}  // namespace korvex
