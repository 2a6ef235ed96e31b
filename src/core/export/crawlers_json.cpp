/*
 * Writes the crawler catalogue as a single JSON object. Top-level fields go through json_field,
 * and the crawler list is built by hand as an array with one object per crawler, in catalogue
 * order. Key order is fixed, and "legacy_tokens" comes after "list".
 */
#include "export/crawlers_json.h"

#include "util/json_writer.h"

namespace korvex {

std::string crawlers_json(const Crawlers& crawlers) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  using json::json_field;
  w.begin_object();
  json_field(w, "categories", crawlers.categories);
  json_field(w, "ai_categories", crawlers.ai_categories);
  json_field(w, "browser_ua", crawlers.browser_ua);
  json_field(w, "bot_ua", crawlers.bot_ua);
  w.key("list");
  w.begin_array();
  for (const Crawler& crawler : crawlers.list) {
    w.begin_object();
    json_field(w, "name", crawler.name);
    json_field(w, "tokens", crawler.tokens);
    json_field(w, "category", crawler.category);
    json_field(w, "ua", crawler.ua);
    json_field(w, "note", crawler.note);
    w.end_object();
  }
  w.end_array();
  json_field(w, "legacy_tokens", crawlers.legacy_tokens);
  w.end_object();
  return out;
}

}  // namespace korvex
