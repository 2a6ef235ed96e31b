#pragma once
// Every catalogue crawler's access to the site and the AI status card. The
// matcher decides which groups apply and the verdict; this only asks it once
// per crawler and shapes the answers for the report.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report.h"
#include "config/config.h"
#include "i18n/locale.h"
#include "matcher/access.h"
#include "model/robots.h"

namespace korvex {

// The access summary of one catalogue crawler, with the crawler it belongs
// to. The pointer borrows from the configuration.
struct CrawlerAccess {
  const Crawler* crawler = nullptr;
  AccessSummary summary;
};

// One entry per catalogue crawler, in catalogue order, each the matcher's
// access summary over the document's groups for the crawler's tokens as
// configured.
std::vector<CrawlerAccess> access_for_crawlers(std::span<const Crawler> crawlers, const ParsedRobots& document);

// Whether the crawler's category is exactly `category`.
bool crawler_in_category(const CrawlerAccess& access, std::string_view category);

// The translated label of a crawler category: the text of
// "agents.category.{id}", or that key when no dictionary has it.
std::string category_label(const Locale& locale, std::string_view category);

// The report's crawler table, one row per access, in the same order.
std::vector<CrawlerResult> crawler_results(std::span<const CrawlerAccess> accesses, const Locale& locale);

// The AI status card: one block per configured AI category, the headline over
// all of them and the callout of the first.
AiStatus ai_status(std::span<const CrawlerAccess> accesses, std::span<const std::string> ai_categories,
                   const Locale& locale);

// The summary's AI training count: the first AI block's blocked crawlers and
// all of its crawlers; 0 of 0 without an AI category.
AiTrainingCount ai_training_count(const AiStatus& status);

}  // namespace korvex
