/*
 * Reads the tracked-site list from JSON. The top level is an array, and each entry is either an
 * object keyed by field names or a positional array of up to six values in kFields order. Every
 * value passes through one setter that checks its type by field index. Any error stops the whole
 * parse, and each message carries the line and column of the offending value. is_trackable_domain
 * is a separate check that refuses domain strings containing URL delimiters, control characters or
 * white space.
 */
#include "cli/track/site_list.h"

#include <array>

#include "url/url_util.h"
#include "util/json_reader.h"
#include "util/unicode.h"

namespace korvex::cli {
namespace {

// The order matters: positional arrays and set_field both index by it, so domain is 0, enabled 3
// and webhook_url 5.
constexpr std::array<std::string_view, 6> kFields = {"domain", "name", "category", "enabled", "notify_email",
                                                     "webhook_url"};

std::string at(const json::Value& v) {
  return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column);
}

std::string describe(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
  if (v.is_integer()) {
    if (const auto i = v.as_i64()) return "integer `" + std::to_string(*i) + "`";
    // Falls back to the unsigned reading when as_i64 yields nothing.
    return "integer `" + std::to_string(*v.as_u64()) + "`";
  }
  if (v.is_number()) return "floating point `" + std::to_string(*v.as_f64()) + "`";
  if (v.is_string()) return "string \"" + v.as_string() + "\"";
  if (v.is_array()) return "sequence";
  return "map";
}

Error invalid_type(const json::Value& v, std::string_view expected) {
  return make_error("invalid type: " + describe(v) + ", expected " + std::string(expected) + at(v));
}

// Stores one field's value; `index` is the field's place in kFields.
Result<void> set_field(SiteEntry& site, std::size_t index, const json::Value& v) {
  // enabled is the only boolean field, and it cannot be null.
  if (index == 3) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    site.enabled = v.as_bool();
    return {};
  }
  // domain must be a string; null is refused here.
  if (index == 0) {
    if (!v.is_string()) return invalid_type(v, "a string");
    site.domain = v.as_string();
    return {};
  }
  // Indexes 1, 2 and 4 pick their own slot, and every other index lands on webhook_url, so callers
  // must pass only 0 to 5.
  std::optional<std::string>* slot = index == 1   ? &site.name
                                     : index == 2 ? &site.category
                                     : index == 4 ? &site.notify_email
                                                  : &site.webhook_url;
  // Null leaves the optional field unset.
  if (v.is_null()) {
    slot->reset();
    return {};
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  // Refused here, before any fetch: posted as plain HTTP, its token would
  // go out in clear. An empty one leaves the site to --webhook.
  if (index == 5 && !v.as_string().empty() && !is_http_url(v.as_string()))
    return make_error("webhook_url: " + std::string(kWebhookWithoutScheme) + at(v));
  *slot = v.as_string();
  return {};
}

Result<SiteEntry> read_site(const json::Value& v) {
  SiteEntry site;
  if (v.is_array()) {
    const auto& items = v.as_array();
    // An empty array, or one longer than six, is refused. A shorter one leaves the trailing fields
    // at their defaults: ["example.org", null] sets the domain and leaves the name unset. Because
    // the array is not empty, the domain is always set.
    if (items.empty() || items.size() > kFields.size())
      return make_error("invalid length " + std::to_string(items.size()) +
                        ", expected a site entry of 6 elements" + at(v));
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto r = set_field(site, i, items[i]); !r) return make_error(r.error());
    return site;
  }
  if (!v.is_object()) return invalid_type(v, "a site entry");
  // Records which fields were given, for the duplicate check and the missing-domain check.
  std::array<bool, kFields.size()> seen{};
  for (const auto& member : v.as_object()) {
    const std::string& key = member.first;
    const json::Value& value = member.second;
    std::size_t i = 0;
    while (i < kFields.size() && kFields[i] != key) ++i;
    // Keys outside kFields are ignored rather than refused.
    if (i == kFields.size()) continue;  // unknown keys are skipped
    if (seen[i]) return make_error("duplicate field `" + key + "`" + at(value));
    seen[i] = true;
    if (auto r = set_field(site, i, value); !r) return make_error(r.error());
  }
  // Only domain is required in an object entry.
  if (!seen[0]) return make_error("missing field `domain`" + at(v));
  return site;
}

}  // namespace

Result<std::vector<SiteEntry>> parse_site_list(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return make_error(doc.error());
  if (!doc->is_array()) return invalid_type(*doc, "a sequence");
  std::vector<SiteEntry> sites;
  sites.reserve(doc->as_array().size());
  for (const json::Value& item : doc->as_array()) {
    auto site = read_site(item);
    // The first bad entry fails the whole list; no partial list is returned.
    if (!site) return make_error(site.error());
    sites.push_back(std::move(*site));
  }
  return sites;
}

bool is_trackable_domain(std::string_view domain) {
  // Empty text and the names "." and ".." are refused outright.
  if (domain.empty() || domain == "." || domain == "..") return false;
  std::size_t pos = 0;
  while (pos < domain.size()) {
    const char32_t cp = unicode::next_code_point(domain, pos);
    switch (cp) {
      // Characters that would end a host in a URL or split it into parts are refused;
      // "example.org/path" fails at "/".
      case '/': case '\\': case '@': case '#': case '?':
        return false;
      default:
        break;
    }
    // C0 controls, DEL and the C1 range are refused, as is any code point the Unicode helper
    // counts as white space, so "a b.org" fails at the space.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || unicode::is_white_space(cp)) return false;
  }
  return true;
}

}  // namespace korvex::cli
