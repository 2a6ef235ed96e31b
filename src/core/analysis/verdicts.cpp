/*
 * Works out each catalogue crawler's access to a parsed robots file and shapes the results into
 * the crawler table and the AI status card. Texts that depend only on the configuration and locale
 * are built once into CrawlerTexts, and a four-slot per-thread memo shares them between reports.
 * access_for_crawlers asks the matcher once for each crawler that has a named group, and once for
 * all crawlers that have none. crawler_results and ai_status then look up each access's texts by
 * its catalogue index, so the texts must come from the same catalogue as the accesses.
 */
#include "analysis/verdicts.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/queries.h"
#include "util/unicode.h"
#include "util/thread_caches.h"

namespace korvex {
namespace {

// A crawler none of whose tokens names a group meets exactly what a crawler
// without tokens meets: the "*" groups, or nothing. Most of the catalogue is
// in that position, so the groups are indexed by token once and the shared
// answer is worked out once.
class FallbackAccess {
 public:
  // The group index is built once per document and reused for every crawler the summary is asked
  // about.
  explicit FallbackAccess(std::span<const Group> groups) : index_(groups) {}

  // `lowered` holds the tokens lower-cased the matcher's way, so a token is
  // "named" here exactly when group selection would pick it.
  AccessSummary summary_for(std::span<const std::string> tokens, std::span<const std::string> lowered) {
    // The lowered tokens decide whether a group names the crawler, but the full summary is asked
    // for with the configured tokens.
    for (const std::string& token : lowered) {
      if (!index_.groups_naming(token).empty()) return access_summary(index_, tokens);
    }
    // Worked out lazily with no tokens and then kept, so forty crawlers that name no group cost
    // one matcher call, not forty.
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

  // A linear scan is enough because only a few keys are ever asked for. The returned reference
  // lasts only until a later get adds a key, since emplace_back may move the vector, so callers
  // copy the text at once.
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

// The explanation of one AI crawler: which group applies, then its note.
// Only a crawler with a group of its own needs one made for the file. No
// group blocks only under the complete disallow of a server error.
SharedText explanation(const CrawlerAccess& access, const CrawlerTexts::Entry& texts, const Locale& locale) {
  const AccessSummary& summary = access.summary;
  // Having no token means no group applied, so a blocked verdict can come only from the complete
  // disallow of a server error.
  if (!summary.token) return summary.verdict == Verdict::blocked ? texts.server_error : texts.no_group;
  if (!summary.specific) return texts.star_group;
  // This text names the matched token, which depends on the file, so it cannot come from the
  // shared texts and is built here with the note appended.
  std::string text = translate(locale, "ai.ownGroup", {{"token", *summary.token}});
  if (texts.note) {
    text.push_back(' ');
    text += texts.note->str();
  }
  return SharedText(std::move(text));
}

std::string with_note(std::string text, const std::optional<SharedText>& note) {
  if (note) {
    text.push_back(' ');
    text += note->str();
  }
  return text;
}

// Counts the verdicts of the crawlers in one category. own_groups is filled in step with crawlers,
// so both vectors share indices.
AiGroup ai_group(std::span<const CrawlerAccess> accesses, const std::string& category, const CrawlerTexts& texts,
                 const Locale& locale) {
  AiGroup group;
  group.category = category;
  group.label = category_label(locale, category);
  for (const CrawlerAccess& access : accesses) {
    if (!crawler_in_category(access, category)) continue;
    const AccessSummary& summary = access.summary;
    switch (summary.verdict) {
      case Verdict::open: ++group.counts.open; break;
      case Verdict::partial: ++group.counts.partial; break;
      case Verdict::blocked: ++group.counts.blocked; break;
    }
    // Indexing by access.index requires the texts to come from the catalogue the accesses borrow.
    group.crawlers.push_back(
        AiCrawler{access.crawler->name, summary.verdict, summary.token,
                  explanation(access, texts.entries[access.index], locale)});
    group.own_groups.push_back(summary.specific);
  }
  return group;
}

// One translated piece per group, joined by a middle dot. A group with 3 of 5 crawlers blocked
// passes blocked=3 and total=5.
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
  // The cases are tried in order: no crawlers, all blocked, none blocked or partial, none blocked
  // and none with an own group. Anything left is a warning that lists every crawler not blocked.
  // For example, with 5 crawlers, 2 blocked and 3 open, the 3 open ones are listed.
  if (groups.empty() || groups.front().crawlers.empty()) return {"info", translate(locale, "ai.callout.none")};
  const AiGroup& first = groups.front();
  const std::uint64_t total = first.crawlers.size();
  if (first.counts.blocked == total) return {"ok", translate(locale, "ai.callout.allBlocked")};
  if (first.counts.blocked == 0 && first.counts.partial == 0) {
    return {"info", translate(locale, "ai.callout.noneRestricted")};
  }
  bool any_own_group = false;
  // Set when at least one crawler of the first block met a group that names it specifically.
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

// The crawler texts last made on this thread, keyed by the ownership of the
// shared objects they were made from, held weakly: the memo keeps neither
// alive, and while it remembers one no other can take its place under the
// same key. Most processes use one pair.
struct KeptCrawlerTexts {
  // Each slot keeps only weak references to the pair it was made from, plus a strong reference to
  // the texts.
  struct Kept {
    std::weak_ptr<const CompiledConfig> config;
    std::weak_ptr<const Locale> locale;
    std::shared_ptr<const CrawlerTexts> texts;
  };
  // Four slots are used round-robin. A fifth distinct pair overwrites the slot written longest
  // ago.
  std::array<Kept, 4> entries;
  std::size_t next = 0;
};

const ThreadCache<KeptCrawlerTexts> kKeptCrawlerTexts;

KeptCrawlerTexts& kept_crawler_texts() { return kKeptCrawlerTexts.get(); }

}  // namespace

CrawlerTexts make_crawler_texts(std::span<const Crawler> crawlers, const Locale& locale) {
  CrawlerTexts out;
  out.entries.reserve(crawlers.size());
  // The catalogue has far fewer categories than crawlers.
  std::vector<std::pair<std::string_view, SharedText>> labels;
  // Deduplicates category labels with a linear scan. The returned reference is copied into the
  // entry straight away, before a later emplace_back can move the vector.
  const auto label_of = [&](std::string_view category) -> const SharedText& {
    for (const auto& [c, label] : labels) {
      if (c == category) return label;
    }
    return labels.emplace_back(category, SharedText(category_label(locale, category))).second;
  };
  FixedTexts fixed(locale);
  for (const Crawler& crawler : crawlers) {
    CrawlerTexts::Entry entry;
    entry.lowered_tokens.reserve(crawler.tokens.size());
    // Lowered once per configuration and locale, so access_for_crawlers never lowers these tokens
    // again.
    for (const std::string& token : crawler.tokens) entry.lowered_tokens.push_back(unicode::to_lower(token));
    entry.tokens = crawler.tokens;
    entry.label = label_of(crawler.category);
    if (std::optional<std::string> note = translated_note(crawler, locale)) entry.note = SharedText(std::move(*note));
    // Each fixed explanation gets the crawler's note appended after a space. With no note, the
    // text is used as it stands.
    entry.no_group = SharedText(with_note(fixed.get("ai.noGroup"), entry.note));
    entry.star_group = SharedText(with_note(fixed.get("ai.starGroup"), entry.note));
    entry.server_error = SharedText(with_note(fixed.get("ai.serverError"), entry.note));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// Returns the same shared texts while the configuration and locale objects are the same ones; a
// new pair builds and remembers new texts.
std::shared_ptr<const CrawlerTexts> crawler_texts_for(const CompiledConfigPtr& config, const LocalePtr& locale) {
  const auto same = [](const auto& weak, const auto& strong) {
    // Neither side orders before the other exactly when both share one control block, so expired
    // weak references are compared without being locked.
    return !weak.owner_before(strong) && !strong.owner_before(weak);
  };
  KeptCrawlerTexts& kept = kept_crawler_texts();
  for (const KeptCrawlerTexts::Kept& k : kept.entries) {
    // Empty slots have no texts and are skipped.
    if (k.texts && same(k.config, config) && same(k.locale, locale)) return k.texts;
  }
  auto texts = std::make_shared<const CrawlerTexts>(make_crawler_texts(config->config.crawlers.list, *locale));
  // Overwriting a slot drops its strong reference, so the texts it held stay alive only while some
  // report still holds them.
  kept.entries[kept.next] = KeptCrawlerTexts::Kept{config, locale, texts};
  kept.next = (kept.next + 1) % kept.entries.size();
  return texts;
}

std::vector<CrawlerAccess> access_for_crawlers(std::span<const Crawler> crawlers, const CrawlerTexts& texts,
                                               const ParsedRobots& document) {
  FallbackAccess access(document.groups);
  std::vector<CrawlerAccess> out;
  out.reserve(crawlers.size());
  for (std::size_t i = 0; i < crawlers.size(); ++i) {
    out.push_back(CrawlerAccess{
        &crawlers[i],
        document_access(document, access.summary_for(crawlers[i].tokens, texts.entries[i].lowered_tokens)), i});
  }
  return out;
}

// Without shared texts, each crawler's tokens are lowered here, into one buffer reused across
// crawlers.
std::vector<CrawlerAccess> access_for_crawlers(std::span<const Crawler> crawlers, const ParsedRobots& document) {
  FallbackAccess access(document.groups);
  std::vector<CrawlerAccess> out;
  out.reserve(crawlers.size());
  std::vector<std::string> lowered;
  for (std::size_t i = 0; i < crawlers.size(); ++i) {
    lowered.clear();
    for (const std::string& token : crawlers[i].tokens) lowered.push_back(unicode::to_lower(token));
    out.push_back(
        CrawlerAccess{&crawlers[i], document_access(document, access.summary_for(crawlers[i].tokens, lowered)), i});
  }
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

std::vector<CrawlerResult> crawler_results(std::span<const CrawlerAccess> accesses, const CrawlerTexts& texts) {
  std::vector<CrawlerResult> out;
  out.reserve(accesses.size());
  for (const CrawlerAccess& access : accesses) {
    const Crawler& crawler = *access.crawler;
    const CrawlerTexts::Entry& entry = texts.entries[access.index];
    const AccessSummary& summary = access.summary;
    out.push_back(CrawlerResult{
        crawler.name,
        crawler.category,
        entry.label,
        entry.tokens,
        entry.note,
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

// The catalogue the accesses were made from: they borrow its crawlers in order.
std::span<const Crawler> catalogue_of(std::span<const CrawlerAccess> accesses) {
  // Stepping back from the first access's crawler by its index finds the catalogue start, and the
  // last index plus one gives the length. For example, first index 0 and last index 11 give 12
  // crawlers. This requires the accesses to be in catalogue order and drawn from one contiguous
  // catalogue.
  if (accesses.empty()) return {};
  return std::span<const Crawler>(accesses.front().crawler - accesses.front().index,
                                  accesses.back().index + 1);
}

std::vector<CrawlerResult> crawler_results(std::span<const CrawlerAccess> accesses, const Locale& locale) {
  // This form translates the whole catalogue on every call.
  return crawler_results(accesses, make_crawler_texts(catalogue_of(accesses), locale));
}

AiStatus ai_status(std::span<const CrawlerAccess> accesses, std::span<const std::string> ai_categories,
                   const CrawlerTexts& texts, const Locale& locale) {
  AiStatus status;
  status.groups.reserve(ai_categories.size());
  for (const std::string& category : ai_categories) {
    status.groups.push_back(ai_group(accesses, category, texts, locale));
  }
  status.headline = headline(status.groups, locale);
  status.callout = callout(status.groups, locale);
  return status;
}

AiStatus ai_status(std::span<const CrawlerAccess> accesses, std::span<const std::string> ai_categories,
                   const Locale& locale) {
  // This form builds the texts on every call instead of taking them from the per-thread memo.
  return ai_status(accesses, ai_categories, make_crawler_texts(catalogue_of(accesses), locale), locale);
}

AiTrainingCount ai_training_count(const AiStatus& status) {
  // With no AI category the count is 0 of 0. Otherwise only the first block is counted.
  if (status.groups.empty()) return {};
  const AiGroup& first = status.groups.front();
  return AiTrainingCount{first.counts.blocked, first.crawlers.size()};
}

}  // namespace korvex
