/*
 * A compact but complete default configuration for tests, with `load_small` to merge an optional
 * user TOML over it through `detail::load_config_over` in place of the shipped default. Every
 * section the loader reads is present, so a test can predict each merged value. A few keys are
 * left out on purpose, so the loader's own fallbacks for them can be observed.
 */
#pragma once
// A small but complete configuration, used in place of the shipped default
// rules where a test needs to know every value (or to leave a key out).

#include <optional>
#include <string>
#include <string_view>

#include "config/loader.h"

namespace korvex::testing {

// `[checks.recon]` has no `generators` key and `[crawlers]` has no `bot_ua`; the load tests read
// these absent keys as true and false. Two `[[security.signatures]]` entries give the count that
// untouched-list tests expect. "ts" appears in two extension groups, once upper-cased as "TS".
inline constexpr std::string_view kSmallDefault = R"toml(
[tool]
name = "korvex"
vendor = "Velmora"
url = "https://example.org/korvex"

[rules]
disabled = []
[rules.levels]

[checks]
seo_traps = true
sitemaps = true
absolute_urls = true
security = true
[checks.recon]
cms = true
cloud = true
hosts = true
api = true
data = true
extensions = true
comments = true

[crawlers]
categories = ["search", "ai-training"]
ai_categories = ["ai-training"]
browser_ua = "Mozilla/5.0 (X11; Linux x86_64)"
legacy_tokens = ["HTTrack", "webzip"]
[[crawlers.list]]
name = "Googlebot"
tokens = ["googlebot"]
category = "search"
ua = "Googlebot/2.1"
[[crawlers.list]]
name = "GPTBot"
tokens = ["gptbot"]
category = "ai-training"
note = "agents.note.gptbot"

[security]
ignore = ["^/cdn-cgi/"]
[[security.categories]]
id = "admin"
label = "security.category.admin.label"
advice = "security.category.admin.advice"
[[security.signatures]]
category = "admin"
severity = "high"
reason = "security.reason.admin"
keywords = ["admin", "wp-login.php"]
[[security.signatures]]
category = "admin"
severity = "medium"
reason = "plain reason"
pattern = "^/internal"

[recon.cms]
platform_kinds = ["cms"]
[[recon.cms.signatures]]
name = "WordPress"
kind = "cms"
strong = ["^/wp-admin"]
comments = ["wordpress"]
defaults = ["/wp-admin/$", "/WP-Login.php$$"]

[[recon.generators]]
name = "Yoast"
comments = ["yoast"]
url = "https://example.org/yoast"

[[recon.cloud.providers]]
provider = "Amazon S3"
kind = "storage"
host = '^([a-z0-9.-]+)\.s3\.amazonaws\.com$'
bucket = "host:1"

[recon.hosts]
env_labels = '^(?:staging|dev)$'
env_label_fallback = '^dev'
env_paths = '^(?:old|new)$'
env_path_hint = '^v\d+$'

[[recon.api.signatures]]
kind = "graphql"
pattern = 'graphql'

[recon.data]
feed_words = '^(?:feed|export)$'
feed_file = '\.(?:csv|xml)$'
feed_hint = 'feed'
feed_file_wildcard = '^/\*\.csv'
portal_words = '^(?:partners|staff)$'
search_segments = '^search$'
search_keys = ["q", "s"]
filter_keys = ["sort", "page"]
tracking_keys = '^utm_'
feed_fallback = "recon.data.feed.generic"
portal_fallback = "recon.data.portal.generic"
[[recon.data.feed_kinds]]
pattern = 'merchant'
label = "recon.data.feed.merchant"
[[recon.data.portal_kinds]]
pattern = 'partner'
label = "recon.data.portal.partner"

[[recon.extensions.groups]]
exts = ["bak", "TS"]
category = "backup"
label = "recon.ext.backup"
risk = "high"
[[recon.extensions.groups]]
exts = ["ts"]
category = "source"
label = "recon.ext.source"
risk = "medium"
tech = "recon.ext.tech.ts"

[recon.comments]
email = '[a-z0-9._%+-]+@[a-z0-9.-]+'
person = 'by ([A-Z][a-z]+)'
person_deny = '^(?:the|a)$'
jira = '\b[A-Z]{2,}-\d+\b'
jira_deny = '^(?:UTF|ISO)-'
ticket_word = 'ticket #?(\d+)'
iso_date = '\d{4}-\d{2}-\d{2}'
slash_date = '\d{1,2}/\d{1,2}/\d{4}'
text_date = '(?i)january \d{4}'
ip = '\b\d{1,3}(?:\.\d{1,3}){3}\b'
vendors = '(?i)cloudflare'
notes = '(?i)todo'
)toml";

// Loads `user` over the small default.
inline Result<CompiledConfigPtr> load_small(std::optional<std::string_view> user) {
  // With `std::nullopt` the result is built from the fixture alone; a user text is merged over it,
  // so its errors carry the user-side "config: " prefix.
  return detail::load_config_over(kSmallDefault, user);
}

}  // namespace korvex::testing
