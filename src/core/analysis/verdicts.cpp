#include "analysis/verdicts.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unicode.h"

namespace korvex {
namespace {

// A crawler none of whose tokens names a group meets exactly what a crawler
// without tokens meets: the "*" groups, or nothing. Most of the catalogue is
// in that position, so the groups are indexed by token once and the shared
// answer is worked out once.
class FallbackAccess {
 public:
  explicit FallbackAccess(std::span<const Group> groups) : index_(groups) {}

  AccessSummary summary_for(std::span<const std::string> tokens) {
    for (const std::string& token : tokens) {
      // Lower-cased the matcher's way, so a token is "named" here exactly when
      // group selection would pick it.
      if (!index_.groups_naming(unicode::to_lower(token)).empty()) return access_summary(index_, tokens);
    }
    if (!fallback_) fallback_ = access_summary(index_, {});
    return *fallback_;
  }

 private:
  GroupIndex index_;
  std::optional<AccessSummary> fallback_;
};

std::optional<std::string> translated_note(const Crawler& crawler, const Locale& locale) {
  if (!crawler.note) return std::nullopt;
  return translate(locale, *crawler.note);
}

// Texts that take no argument, translated once per call rather than once
// per crawler.
class FixedTexts {
 public:
  explicit FixedTexts(const Locale& locale) : locale_(locale) {}

  const std::string& get(std::string_view key) {
    for (const auto& [k, text] : texts_) {
      if (k == key) return text;
    }
    return texts_.emplace_back(key, translate(locale_, key)).second;
  }

 private:
  const Locale& locale_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

std::string explanation(const CrawlerAccess& access, const Locale& locale, FixedTexts& fixed) {
  const AccessSummary& summary = access.summary;
  std::string text;
  if (!summary.token) {
    text = fixed.get("ai.noGroup");
  } else if (summary.specific) {
    text = translate(locale, "ai.ownGroup", {{"token", *summary.token}});
  } else {
    text = fixed.get("ai.starGroup");
  }
  if (std::optional<std::string> note = translated_note(*access.crawler, locale)) {
    text.push_back(' ');
    text += *note;
  }
  return text;
}

AiGroup ai_group(std::span<const CrawlerAccess> accesses, const std::string& category, const Locale& locale) {
  AiGroup group;
  group.category = category;
  group.label = category_label(locale, category);
  FixedTexts fixed(locale);
  for (const CrawlerAccess& access : accesses) {
    if (!crawler_in_category(access, category)) continue;
    const AccessSummary& summary = access.summary;
    switch (summary.verdict) {
      case Verdict::open: ++group.counts.open; break;
      case Verdict::partial: ++group.counts.partial; break;
      case Verdict::blocked: ++group.counts.blocked; break;
    }
    group.crawlers.push_back(
        AiCrawler{access.crawler->name, summary.verdict, summary.token, explanation(access, locale, fixed)});
    group.own_groups.push_back(summary.specific);
  }
  return group;
}

std::string headline(const std::vector<AiGroup>& groups, const Locale& locale) {
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const AiGroup& group = groups[i];
    if (i > 0) text += " \u00B7 ";
    text += translate(locale, "ai.headline",
                      {{"label", group.label},
                       {"blocked", std::to_string(group.counts.blocked)},
                       {"total", std::to_string(group.crawlers.size())}});
  }
  return text;
}

// Decided by the first AI block alone.
Callout callout(const std::vector<AiGroup>& groups, const Locale& locale) {
  if (groups.empty() || groups.front().crawlers.empty()) return {"info", translate(locale, "ai.callout.none")};
  const AiGroup& first = groups.front();
  const std::uint64_t total = first.crawlers.size();
  if (first.counts.blocked == total) return {"ok", translate(locale, "ai.callout.allBlocked")};
  if (first.counts.blocked == 0 && first.counts.partial == 0) {
    return {"info", translate(locale, "ai.callout.noneRestricted")};
  }
  bool any_own_group = false;
  for (bool own : first.own_groups) any_own_group = any_own_group || own;
  if (first.counts.blocked == 0 && !any_own_group) return {"info", translate(locale, "ai.callout.noneNamed")};

  std::string list;
  for (const AiCrawler& crawler : first.crawlers) {
    if (crawler.verdict == Verdict::blocked) continue;
    if (!list.empty()) list += ", ";
    list += crawler.name;
  }
  return {"warning", translate(locale, "ai.callout.uneven", {{"list", list}})};
}

}  // namespace

std::vector<CrawlerAccess> access_for_crawlers(std::span<const Crawler> crawlers, const ParsedRobots& document) {
  FallbackAccess access(document.groups);
  std::vector<CrawlerAccess> out;
  out.reserve(crawlers.size());
  for (const Crawler& crawler : crawlers) out.push_back(CrawlerAccess{&crawler, access.summary_for(crawler.tokens)});
  return out;
}

bool crawler_in_category(const CrawlerAccess& access, std::string_view category) {
  return access.crawler->category == category;
}

std::string category_label(const Locale& locale, std::string_view category) {
  std::string key = "agents.category.";
  key += category;
  return translate(locale, key);
}

std::vector<CrawlerResult> crawler_results(std::span<const CrawlerAccess> accesses, const Locale& locale) {
  std::vector<CrawlerResult> out;
  out.reserve(accesses.size());
  // The catalogue has far fewer categories than crawlers.
  std::vector<std::pair<std::string_view, std::string>> labels;
  const auto label_of = [&](std::string_view category) -> const std::string& {
    for (const auto& [c, label] : labels) {
      if (c == category) return label;
    }
    return labels.emplace_back(category, category_label(locale, category)).second;
  };
  for (const CrawlerAccess& access : accesses) {
    const Crawler& crawler = *access.crawler;
    const AccessSummary& summary = access.summary;
    out.push_back(CrawlerResult{
        crawler.name,
        crawler.category,
        label_of(crawler.category),
        crawler.tokens,
        translated_note(crawler, locale),
        summary.token,
        summary.specific,
        summary.verdict,
        summary.root_allowed,
        summary.allow_rules,
        summary.disallow_rules,
        summary.crawl_delay,
    });
  }
  return out;
}

AiStatus ai_status(std::span<const CrawlerAccess> accesses, std::span<const std::string> ai_categories,
                   const Locale& locale) {
  AiStatus status;
  status.groups.reserve(ai_categories.size());
  for (const std::string& category : ai_categories) status.groups.push_back(ai_group(accesses, category, locale));
  status.headline = headline(status.groups, locale);
  status.callout = callout(status.groups, locale);
  return status;
}

AiTrainingCount ai_training_count(const AiStatus& status) {
  if (status.groups.empty()) return {};
  const AiGroup& first = status.groups.front();
  return AiTrainingCount{first.counts.blocked, first.crawlers.size()};
}

}  // namespace korvex
