// The shipped default rules: they load, every pattern in them compiles, and
// the crawler catalogue has the shape the reports rely on.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "config/loader.h"
#include "core/support/corpus.h"
#include "util/embedded.h"
#include "util/unicode.h"

namespace korvex {
namespace {

// Loads the shipped defaults once per process through a function-local static. The shared pointer
// is copied to the heap and never released, so every test can hold a reference to it. On failure
// the initializer records one test failure and stores null.
const CompiledConfig& the_default() {
  static const CompiledConfigPtr* loaded = [] {
    auto r = load_config(std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? new CompiledConfigPtr(*r) : nullptr;
  }();
  // Aborts rather than hand out a null reference; the load failure was already reported by the
  // initializer on the first call.
  if (!loaded) std::abort();
  return **loaded;
}

TEST(DefaultConfig, LoadsAndIsShippedVerbatim) {
  const CompiledConfig& c = the_default();
  // Compares the shipped text with the embedded copy and with the source-tree file, so an embedded
  // copy that drifts from the file is caught.
  EXPECT_EQ(default_config_text(), embedded::builtin_default_toml());
  // Byte for byte the file in the source tree, comments included.
  EXPECT_EQ(default_config_text(), testing::read_bytes(KORVEX_SOURCE_DIR "/config/default.toml"));
  EXPECT_EQ(c.config.tool.name, "korvex");
  EXPECT_EQ(c.config.tool.vendor, "Velmora");
  EXPECT_TRUE(c.config.crawlers.bot_ua);
  // The shipped rules disable no rule and override no level, so both compiled sets stay empty.
  EXPECT_TRUE(c.disabled.empty());
  EXPECT_TRUE(c.levels.empty());
  const Checks& k = c.config.checks;
  const ReconChecks& r = k.recon;
  // Every check switch, top-level and recon, is on in the shipped file.
  EXPECT_TRUE(k.seo_traps && k.sitemaps && k.absolute_urls && k.security);
  EXPECT_TRUE(r.cms && r.generators && r.cloud && r.hosts && r.api && r.data && r.extensions && r.comments);
}

TEST(DefaultConfig, CrawlerCatalogue) {
  const Crawlers& crawlers = the_default().config.crawlers;
  // Per-category crawler counts: 27+33+14+2+9+29+8+4+1+3+4 = 134, which is the list size asserted
  // below.
  const std::map<std::string, std::size_t> expected = {
      {"search", 27}, {"ai-training", 33}, {"ai-search", 14}, {"ai-scraper", 2}, {"social", 9}, {"seo", 29},
      {"ads", 8},     {"archive", 4},      {"marketing", 1},  {"scraper", 3},    {"retired", 4},
  };
  std::map<std::string, std::size_t> counts;
  // Seeding each declared category with zero makes an unused category show up as a 0 entry. A
  // crawler whose category is not declared adds an extra key, and either case breaks the map
  // equality.
  for (const std::string& category : crawlers.categories) counts[category] = 0;
  std::size_t with_ua = 0, with_note = 0;
  for (const Crawler& crawler : crawlers.list) {
    SCOPED_TRACE(crawler.name);
    ++counts[crawler.category];
    // The `has_value()` booleans add 0 or 1, so these totals count entries that carry a user agent
    // or a note.
    with_ua += crawler.ua.has_value();
    with_note += crawler.note.has_value();
    EXPECT_FALSE(crawler.tokens.empty());
    // A token equal to its own lower-cased form is already lower case.
    for (const std::string& token : crawler.tokens) EXPECT_EQ(token, unicode::to_lower(token));
  }
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(crawlers.list.size(), 134u);
  EXPECT_EQ(with_ua, 49u);
  EXPECT_EQ(with_note, 23u);
  // This is vector equality, so the order of the AI categories is checked too.
  EXPECT_EQ(crawlers.ai_categories, (std::vector<std::string>{"ai-training", "ai-search"}));
  // 133 distinct tokens, already lower case.
  EXPECT_EQ(crawlers.legacy_tokens.size(), 133u);
  // With both sizes at 133 and every listed token found in the compiled set, the compiled set
  // holds exactly the listed tokens, so the list has no duplicates.
  EXPECT_EQ(the_default().legacy_tokens.size(), 133u);
  for (const std::string& token : crawlers.legacy_tokens) EXPECT_TRUE(the_default().legacy_tokens.contains(token));
}

// Every configured pattern turns into exactly one compiled pattern (plus one
// keyword pattern per signature with keywords); none is skipped.
TEST(DefaultConfig, EveryPatternCompiles) {
  const CompiledConfig& c = the_default();
  const Config& k = c.config;
  EXPECT_TRUE(k.recon.cms.disabled.empty());

  // The constants count the fixed regex fields of `[recon.hosts]`, `[recon.data]` and
  // `[recon.comments]`; the fixture lists 4, 7 and 12 such fields. The same constants are added on
  // the compiled side, so only the list-driven counts can differ.
  std::size_t configured = k.security.ignore.size() + 4 /* hosts */ + 7 /* data */ + 12 /* comments */;
  // Boolean addition counts a signature as 1 for a non-empty keyword list plus 1 for a pattern, so
  // one with both counts 2.
  for (const SecuritySignature& s : k.security.signatures) configured += !s.keywords.empty() + s.pattern.has_value();
  for (const CmsSignature& s : k.recon.cms.signatures) configured += s.strong.size() + s.weak.size() + s.comments.size();
  for (const GeneratorSignature& g : k.recon.generators) configured += g.comments.size();
  for (const CloudProvider& p : k.recon.cloud.providers) {
    configured += 1;
    // Each "path:" occurrence in the bucket text stands for one compiled path pattern. The search
    // resumes one past the last hit, so a text with two occurrences adds 2, on top of the 1 for
    // the host pattern.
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
    // A compiled bucket rule is a list of alternatives, each a list of parts; only `BucketPath`
    // parts hold a pattern, matching the "path:" count above.
    for (const auto& alternative : p.bucket)
      for (const auto& part : alternative) compiled += std::holds_alternative<BucketPath>(part);
  }
  compiled += c.api_signatures.size() + c.data.feed_kinds.size() + c.data.portal_kinds.size();

  EXPECT_EQ(compiled, configured);
  // The lower bound stops the equality from passing when both sides come out trivially small.
  EXPECT_GT(compiled, 400u);
  EXPECT_EQ(c.security_signatures.size(), k.security.signatures.size());
  EXPECT_EQ(c.cms_signatures.size(), k.recon.cms.signatures.size());
  EXPECT_EQ(c.cloud_providers.size(), k.recon.cloud.providers.size());
  EXPECT_FALSE(c.extensions.empty());
  // Extension keys are stored lower-cased, so lookups such as `at("key")` below must use lower
  // case.
  for (const auto& [ext, info] : c.extensions) EXPECT_EQ(ext, unicode::to_lower(ext));
}

// A user list replaces the catalogue whole; the rest of [crawlers] stays.
TEST(DefaultConfig, UserCrawlerListReplacesOnlyTheList) {
  const Crawlers& dflt = the_default().config.crawlers;
  // The user text gives only a one-entry `[[crawlers.list]]`; every other `[crawlers]` key is left
  // to the defaults.
  const auto r = load_config("[[crawlers.list]]\nname = \"Mine\"\ntokens = [\"minebot\"]\ncategory = \"seo\"\n");
  ASSERT_TRUE(r.ok()) << r.error();
  const Crawlers& c = (*r)->config.crawlers;
  ASSERT_EQ(c.list.size(), 1u);
  EXPECT_EQ(c.list[0].name, "Mine");
  // The remaining `[crawlers]` keys must equal the shipped values, showing that the array replaced
  // only the list.
  EXPECT_EQ(c.categories, dflt.categories);
  EXPECT_EQ(c.ai_categories, dflt.ai_categories);
  EXPECT_EQ(c.browser_ua, dflt.browser_ua);
  EXPECT_EQ(c.bot_ua, dflt.bot_ua);
  EXPECT_EQ(c.legacy_tokens, dflt.legacy_tokens);
}

// Indices of the shipped security signatures that match a lower-cased path.
std::vector<std::size_t> signatures_matching(std::string_view path) {
  // Walks the signatures in order and stops at a signature's first matching pattern, so the
  // indices come out ascending with no repeats.
  std::vector<std::size_t> out;
  const auto& sigs = the_default().security_signatures;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    for (const Regex& re : sigs[i].patterns) {
      if (re.is_match(path)) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

bool ignored(std::string_view path) {
  // A path is ignored as soon as any ignore pattern matches it.
  for (const Regex& re : the_default().security_ignore)
    if (re.is_match(path)) return true;
  return false;
}

TEST(DefaultConfig, SecuritySection) {
  const CompiledConfig& c = the_default();
  std::vector<std::string> ids;
  // The id order is compared as a vector, so reordering the categories in the shipped file fails
  // here.
  for (const SecurityCategory& category : c.config.security.categories) ids.push_back(category.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"admin", "staging", "backups", "secrets", "api", "data", "version",
                                           "maintenance", "server"}));
  // Exactly 16 signatures, so the index 7 used below stays in range.
  ASSERT_EQ(c.security_signatures.size(), 16u);
  std::map<std::string, std::size_t> severities;
  for (std::size_t i = 0; i < c.security_signatures.size(); ++i) {
    const CompiledSecuritySignature& sig = c.security_signatures[i];
    SCOPED_TRACE(i);
    ++severities[sig.severity];
    // Each signature's category must be one of the declared category ids.
    EXPECT_NE(std::find(ids.begin(), ids.end(), sig.category), ids.end());
    // Only the internal-API signature has both keywords and a pattern.
    EXPECT_EQ(sig.patterns.size(), i == 7 ? 2u : 1u);
  }
  // The severity tallies 4 + 7 + 5 add up to the 16 signatures.
  EXPECT_EQ(severities, (std::map<std::string, std::size_t>{{"high", 4}, {"medium", 7}, {"low", 5}}));

  struct Case {
    const char* path;
    std::vector<std::size_t> signatures;
    bool ignored;
  };
  // Signature lists are ascending, as `signatures_matching` returns them. Matching and ignoring
  // are judged separately, so a path can match a signature and still be ignored.
  const Case cases[] = {
      {"/wp-admin/", {0}, false},
      {"/backup.sql", {5, 6}, false},          // both "high": the first listed wins downstream
      {"/api/v2/internal/", {2, 7}, false},    // versioned "low" and internal API "medium"
      {"/administration-guide/", {}, false},   // keywords match whole segments only
      {"/index.php/user/password", {4}, true}, // a platform default despite "password"
      {"/user/password", {4}, true},
      {"/?q=user/password/", {4}, true},
      {"/.well-known/admin", {0}, true},
      {"/cdn-cgi/l/email-protection", {}, true},
      {"/x/pro-gallery-webapp/y", {}, true},
      {"/user/passwords", {4}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // A difference in either the index list or its order fails the case.
    EXPECT_EQ(signatures_matching(k.path), k.signatures);
    EXPECT_EQ(ignored(k.path), k.ignored);
  }
}

// Looks a platform up by its exact name. It aborts on a missing name because callers keep the
// returned reference.
const CompiledCmsSignature& platform(std::string_view name) {
  for (const CompiledCmsSignature& sig : the_default().cms_signatures)
    if (sig.name == name) return sig;
  ADD_FAILURE() << "no platform " << name;
  std::abort();
}

TEST(DefaultConfig, ReconSectionShape) {
  const CompiledConfig& c = the_default();
  // The shape counts pin the shipped catalogue; editing the shipped file means updating them.
  EXPECT_EQ(c.cms_signatures.size(), 52u);
  EXPECT_EQ(c.generators.size(), 17u);
  EXPECT_EQ(c.cloud_providers.size(), 37u);
  EXPECT_EQ(c.api_signatures.size(), 5u);
  EXPECT_EQ(c.data.feed_kinds.size(), 7u);
  EXPECT_EQ(c.data.portal_kinds.size(), 6u);
  EXPECT_EQ(c.config.recon.extensions.groups.size(), 25u);
  EXPECT_EQ(c.extensions.size(), 183u);
  // No shipped generator carries a url.
  for (const CompiledGenerator& g : c.generators) EXPECT_FALSE(g.url) << g.name;

  const auto& kinds = c.config.recon.cms.platform_kinds;
  EXPECT_EQ(kinds, (std::vector<std::string>{"cms", "ecommerce", "hosting", "forum", "wiki"}));
  // Webflow's path evidence is one weak pattern, never enough on its own.
  EXPECT_TRUE(platform("Webflow").strong.empty());
  // Exactly one weak path pattern and no strong one, so Webflow needs comment evidence as well.
  EXPECT_EQ(platform("Webflow").weak.size(), 1u);
  EXPECT_FALSE(platform("Webflow").comments.empty());
  // Detected by comment, but never the primary platform.
  for (const char* name : {"Cloudflare managed robots.txt", "HestiaCP / VestaCP"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform(name).kind, "backend");
    EXPECT_FALSE(platform(name).comments.empty());
    // "backend" is not a listed platform kind, which is what keeps these entries from becoming the
    // primary platform.
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "backend"), kinds.end());
  }

  // "key" is listed with the configuration files and again with the office
  // documents; the later group wins.
  const ExtensionInfo& key = c.extensions.at("key");
  // The category, label and risk all come from the later, office-documents group.
  EXPECT_EQ(key.category, "docs");
  EXPECT_EQ(key.label, "recon.ext.label.office");
  EXPECT_EQ(key.risk, "medium");
  // "ts" takes the source-code label.
  EXPECT_EQ(c.extensions.at("ts").label, "recon.ext.label.source");
}

// One address per shipped provider: the first provider whose host pattern
// matches, and its capture group 1 ("" when it has none or it did not take part).
TEST(DefaultConfig, CloudHostPatterns) {
  struct Case {
    const char* host;
    const char* provider;
    const char* group;
  };
  // An empty provider means no pattern matches; "example.com" covers that case. Hosts with an
  // empty group either match a pattern without a capture group or have group 1 not take part.
  const Case cases[] = {
      {"my.bucket.s3-website-us-east-1.amazonaws.com", "AWS S3", "my.bucket"},
      {"s3.dualstack.eu-west-1.amazonaws.com", "AWS S3", ""},
      {"d111abcdef8.cloudfront.net", "Amazon CloudFront", "d111abcdef8"},
      {"storage.cloud.google.com", "Google Cloud Storage", ""},
      {"my_bucket.storage.googleapis.com", "Google Cloud Storage", "my_bucket"},
      {"my-app.firebaseapp.com", "Firebase Hosting", "my-app"},
      {"acct1.blob.core.windows.net", "Azure Blob Storage", "acct1"},
      {"my-app.azurewebsites.net", "Azure App Service", "my-app"},
      {"happy-sea-1.azurestaticapps.net", "Azure Static Web Apps", "happy-sea-1"},
      {"endpoint.azurefd.net", "Azure CDN / Front Door", "endpoint"},
      {"assets.nyc3.cdn.digitaloceanspaces.com", "DigitalOcean Spaces", "assets"},
      {"f002.backblazeb2.com", "Backblaze B2", ""},
      {"bucket.s3.us-west-004.backblazeb2.com", "Backblaze B2", ""},
      {"pub-abc123.r2.dev", "Cloudflare R2", "pub-abc123"},
      {"my-site.pages.dev", "Cloudflare Pages", "my-site"},
      {"bucket.s3.eu-central-1.wasabisys.com", "Wasabi", "bucket"},
      {"bucket.us-east-1.linodeobjects.com", "Linode Object Storage", "bucket"},
      {"bucket.oss-cn-hangzhou-internal.aliyuncs.com", "Alibaba Cloud OSS", "bucket"},
      {"objectstorage.us-ashburn-1.oraclecloud.com", "Oracle Object Storage", ""},
      {"abcdefgh.supabase.co", "Supabase Storage", "abcdefgh"},
      {"store1.public.blob.vercel-storage.com", "Vercel Blob", "store1"},
      {"my-app.vercel.app", "Vercel", "my-app"},
      {"my-site.netlify.app", "Netlify", "my-site"},
      {"octocat.github.io", "GitHub Pages", "octocat"},
      {"raw.githubusercontent.com", "GitHub raw content", ""},
      {"my-app.herokuapp.com", "Heroku", "my-app"},
      {"svc.onrender.com", "Render", "svc"},
      {"my-app.fly.dev", "Fly.io", "my-app"},
      {"shop.global.ssl.fastly.net", "Fastly", "shop"},
      {"media.example.com.edgekey.net", "Akamai", "media.example.com"},
      {"res.cloudinary.com", "Cloudinary", ""},
      {"src.imgix.net", "imgix", "src"},
      {"zone-1.kxcdn.com", "KeyCDN", "zone-1"},
      {"zone.b-cdn.net", "Bunny CDN", "zone"},
      {"cdn.shopify.com", "Shopify CDN", ""},
      {"images1.squarespace-cdn.com", "Squarespace CDN", ""},
      {"static.wixstatic.com", "Wix static", ""},
      {"12345.fs1.hubspotusercontent-na1.net", "HubSpot files", ""},
      {"cdn2.hubspot.net", "HubSpot files", ""},
      {"cdn11.bigcommerce.com", "BigCommerce CDN", ""},
      {"example.com", "", ""},
  };
  const auto& providers = the_default().cloud_providers;
  std::vector<bool> hit(providers.size(), false);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    std::string provider, group;
    // The first provider in catalogue order wins, so the order of providers in the shipped file
    // decides overlaps.
    for (std::size_t i = 0; i < providers.size(); ++i) {
      if (const auto m = providers[i].host.find(k.host)) {
        provider = providers[i].provider;
        // `group` returns an empty optional when group 1 did not take part, and `value_or` turns
        // that into "".
        group = std::string(m->group(k.host, 1).value_or(""));
        // Marks the provider so the loop after the cases can demand that every provider is reached
        // by some host.
        hit[i] = true;
        break;
      }
    }
    EXPECT_EQ(provider, k.provider);
    EXPECT_EQ(group, k.group);
  }
  // A provider that no case reaches, for example because an earlier pattern shadows it, fails here
  // by name.
  for (std::size_t i = 0; i < providers.size(); ++i) EXPECT_TRUE(hit[i]) << providers[i].provider;

  // Raw content names owner and repository; the static-file host names nothing.
  const auto by_name = [&](std::string_view name) -> const CompiledCloudProvider& {
    // Aborts on an unknown name because a reference must be returned.
    for (const auto& p : providers)
      if (p.provider == name) return p;
    std::abort();
  };
  const BucketRule& raw = by_name("GitHub raw content").bucket;
  // GitHub raw content has a single alternative with a single part, which `std::get<BucketPath>`
  // below requires.
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_EQ(raw[0].size(), 1u);
  const std::string path = "/owner/repo/main/robots.txt";
  const auto m = std::get<BucketPath>(raw[0][0]).pattern.find(path);
  ASSERT_TRUE(m);
  // For the path "/owner/repo/main/robots.txt", group 1 captures "owner/repo".
  EXPECT_EQ(m->group(path, 1), "owner/repo");
  // An empty bucket rule means no bucket name is taken from that host.
  EXPECT_TRUE(by_name("Wix static").bucket.empty());
}

}  // namespace
}  // namespace korvex
