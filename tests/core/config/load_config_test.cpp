// Loading: parsing, merging a user TOML over the defaults, and reading the
// merged tree with its structural error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/loader.h"
#include "fixture.h"

namespace korvex {
namespace {

using testing::kSmallDefault;
using testing::load_small;

// The loaded configuration; a load that fails here is a broken test.
CompiledConfigPtr ok(const Result<CompiledConfigPtr>& r) {
  // Aborts on failure because every caller dereferences the result.
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) std::abort();
  return *r;
}

// What must survive any harmless user text unchanged.
std::string digest(const CompiledConfig& c) {
  // A digest of tool strings, list sizes and two flags. Equal digests show that the same shape
  // survived, not that every value did.
  const Config& k = c.config;
  std::string out = k.tool.name + "|" + k.tool.vendor + "|" + k.tool.url + "|";
  for (std::size_t n : {k.crawlers.list.size(), k.crawlers.categories.size(), c.legacy_tokens.size(),
                        c.security_signatures.size(), c.security_ignore.size(), c.cms_signatures.size(),
                        c.generators.size(), c.cloud_providers.size(), c.api_signatures.size(),
                        c.extensions.size(), c.disabled.size(), c.levels.size()})
    out += std::to_string(n) + ",";
  out += k.checks.security ? "S" : "s";
  out += k.checks.recon.generators ? "G" : "g";
  return out;
}

TEST(LoadConfig, BlankCommentAndUnknownUserTextsGiveTheDefaults) {
  const std::string expected = digest(*ok(load_small(std::nullopt)));
  // These texts cover blank input including U+3000, a comment, an unknown table, and unknown or
  // mis-cased keys. "Email = '('" is not a valid regex, so the unchanged digest also shows unknown
  // keys are never compiled.
  for (const char* user : {"", "  \n\t \r\n", "\u3000\n", "# only a comment\n", "[extra]\nanything = [1, 2]\n",
                           "[tool]\nextra = 5\nName = \"ignored\"\n", "[recon.comments]\nEmail = '('\n"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(digest(*ok(load_small(user))), expected);
  }
}

TEST(LoadConfig, TablesMergeKeyByKey) {
  // Only `tool.name` and `checks.security` are written; the table's other keys must keep the
  // fixture values.
  const CompiledConfigPtr c_held = ok(load_small("[tool]\nname = \"Mine\"\n[checks]\nsecurity = false\n"));
  const Config& c = c_held->config;
  EXPECT_EQ(c.tool.name, "Mine");
  EXPECT_EQ(c.tool.vendor, "Velmora");
  EXPECT_EQ(c.tool.url, "https://example.org/korvex");
  EXPECT_FALSE(c.checks.security);
  EXPECT_TRUE(c.checks.seo_traps);
  EXPECT_TRUE(c.checks.recon.cms);
}

TEST(LoadConfig, ArraysReplaceWhole) {
  // `disabled`, `legacy_tokens`, `crawlers.list` and `recon.generators` are each given whole, so
  // each replaces the fixture's array rather than extending it.
  const CompiledConfigPtr c_held = ok(load_small(R"toml(
[rules]
disabled = ["parser.noSitemap"]
[rules.levels]
"seo.trailingSlash" = "info"
[crawlers]
legacy_tokens = []
[[crawlers.list]]
name = "Mine"
tokens = ["minebot"]
category = "search"
[recon]
generators = []
)toml"));
  const CompiledConfig& c = *c_held;
  EXPECT_EQ(c.disabled, (StringSet{"parser.noSitemap"}));
  // The level string "info" is read into the `Level` enum.
  EXPECT_EQ(c.levels.at("seo.trailingSlash"), Level::info);
  EXPECT_TRUE(c.legacy_tokens.empty());
  ASSERT_EQ(c.config.crawlers.list.size(), 1u);
  EXPECT_EQ(c.config.crawlers.list[0].name, "Mine");
  // The replacement crawler has no `ua` or `note`; nothing from the fixture's Googlebot entry
  // carries over.
  EXPECT_FALSE(c.config.crawlers.list[0].ua);
  EXPECT_FALSE(c.config.crawlers.list[0].note);
  EXPECT_TRUE(c.generators.empty());
  // Untouched lists keep the defaults.
  EXPECT_EQ(c.security_signatures.size(), 2u);
  EXPECT_EQ(c.config.crawlers.categories.size(), 2u);
}

TEST(LoadConfig, AbsentKeysTakeTheirDefaults) {
  const CompiledConfigPtr c_held = ok(load_small(std::nullopt));
  const CompiledConfig& c = *c_held;
  EXPECT_TRUE(c.config.checks.recon.generators);  // not written in the fixture
  // `bot_ua` is absent from the fixture and reads false.
  EXPECT_FALSE(c.config.crawlers.bot_ua);
  const CompiledConfigPtr user_held = ok(load_small(R"toml(
[[recon.cloud.providers]]
provider = "P"
kind = "storage"
host = 'x'
[[recon.generators]]
name = "G"
comments = ["g"]
[[recon.cms.signatures]]
name = "N"
kind = "cms"
)toml"));
  const Config& user = user_held->config;
  // A provider without a `bucket` key gets the text "none".
  EXPECT_EQ(user.recon.cloud.providers.at(0).bucket, "none");
  EXPECT_FALSE(user.recon.generators.at(0).url);
  const CmsSignature& sig = user.recon.cms.signatures.at(0);
  EXPECT_TRUE(sig.strong.empty() && sig.weak.empty() && sig.comments.empty() && sig.defaults.empty());
}

TEST(LoadConfig, RecordsReadFromArraysOfTheirValues) {
  // An array stands for a record with its fields in order: `tool` is [name, vendor, url] and
  // `hosts` is [env_labels, env_label_fallback, env_paths, env_path_hint], so "^b$" becomes the
  // fallback and "^d$" the hint.
  const CompiledConfigPtr c_held = ok(load_small(R"toml(
tool = ["Name", "Vendor", "https://example.org/"]
[recon]
hosts = ["^a$", "^b$", "^c$", "^d$"]
)toml"));
  const CompiledConfig& c = *c_held;
  EXPECT_EQ(c.config.tool.name, "Name");
  EXPECT_EQ(c.config.tool.vendor, "Vendor");
  EXPECT_EQ(c.config.tool.url, "https://example.org/");
  EXPECT_EQ(c.hosts.env_label_fallback.pattern(), "^b$");
  EXPECT_EQ(c.hosts.env_path_hint.pattern(), "^d$");

  // The extension group array is [exts, category, label, risk], leaving the optional `tech` out.
  // In the eight recon switches the second element is `generators`, so the assertion below reads
  // false.
  const CompiledConfigPtr g_held = ok(load_small(R"toml(
[recon.extensions]
groups = [[["log"], "logs", "recon.ext.logs", "medium"]]
[checks]
recon = [false, false, true, true, true, true, true, true]
)toml"));
  const CompiledConfig& g = *g_held;
  EXPECT_FALSE(g.extensions.at("log").tech);
  EXPECT_EQ(g.extensions.at("log").risk, "medium");
  EXPECT_FALSE(g.config.checks.recon.generators);
}

// Structural failures carry "config: "; TOML failures too; the embedded
// default's own parse failure says so.
TEST(LoadConfig, StructuralErrorTexts) {
  struct Case {
    const char* user;
    const char* message;
  };
  // Integer, float, sequence and map values are each named in their own way, and floats keep their
  // written form, so "2.0" is not shortened. Field names in "missing field" come from the exact,
  // case-sensitive key.
  const Case cases[] = {
      {"checks = true", "config: invalid type: boolean `true`, expected struct Checks"},
      {"checks = false", "config: invalid type: boolean `false`, expected struct Checks"},
      {"[checks]\nseo_traps = \"yes\"", "config: invalid type: string \"yes\", expected a boolean"},
      {"[tool]\nname = 7", "config: invalid type: integer `7`, expected a string"},
      {"[tool]\nname = 1.5", "config: invalid type: floating point `1.5`, expected a string"},
      {"[tool]\nname = 2.0", "config: invalid type: floating point `2.0`, expected a string"},
      {"[tool]\nname = [\"a\"]", "config: invalid type: sequence, expected a string"},
      {"[tool.name]\nx = 1", "config: invalid type: map, expected a string"},
      {"[checks]\nseo_traps = 'a\"b'", "config: invalid type: string \"a\\\"b\", expected a boolean"},
      {"[rules]\nlevels = [\"x\"]", "config: invalid type: sequence, expected a map"},
      {"[rules.levels]\n\"a.b\" = 1", "config: invalid type: integer `1`, expected a string"},
      {"[crawlers]\ncategories = \"search\"", "config: invalid type: string \"search\", expected a sequence"},
      {"[[crawlers.list]]\nname = \"X\"\ntokens = \"x\"\ncategory = \"search\"",
       "config: invalid type: string \"x\", expected a sequence"},
      {"[[crawlers.list]]\nName = \"X\"\ntokens = [\"x\"]\ncategory = \"search\"", "config: missing field `name`"},
      {"[[recon.api.signatures]]\nkind = \"x\"", "config: missing field `pattern`"},
      // Values are read before absent keys are looked for.
      {"[[recon.api.signatures]]\nkind = 5", "config: invalid type: integer `5`, expected a string"},
      // Of two bad values, the key that sorts first.
      {"[[recon.extensions.groups]]\nexts = [\"a\"]\nrisk = 2\ncategory = 1\nlabel = \"l\"",
       "config: invalid type: integer `1`, expected a string"},
      {"[recon.extensions]\ngroups = [{exts = \"bak\", category = \"c\", label = \"l\", risk = \"r\"}]",
       "config: invalid type: string \"bak\", expected a sequence"},
      {"[recon.api]\nsignatures = [\"graphql\"]",
       "config: invalid type: string \"graphql\", expected struct ApiSignature"},
      {"[security]\nsignatures = [{category = \"a\", severity = \"high\", reason = \"r\", keywords = [1]}]",
       "config: invalid type: integer `1`, expected a string"},
      // Array forms: too short names the first required field without a value.
      {"tool = [\"a\", \"b\"]", "config: invalid length 2, expected struct Tool with 3 elements"},
      {"tool = [\"a\", \"b\", \"c\", \"d\"]", "config: invalid length 4, expected fewer elements in array"},
      {"[recon]\nhosts = [\"a\", \"b\", \"c\"]", "config: invalid length 3, expected struct HostsCfg with 4 elements"},
      {"[recon]\nhosts = [\"a\", \"b\", \"c\", \"d\", \"e\"]",
       "config: invalid length 5, expected fewer elements in array"},
      {"[recon]\ncms = [[], []]", "config: invalid length 2, expected struct CmsCfg with 3 elements"},
      {"[recon]\ncms = []", "config: invalid length 1, expected struct CmsCfg with 3 elements"},
      {"[checks]\nrecon = [true]", "config: invalid length 2, expected struct ReconChecks with 8 elements"},
      {"recon = [[[], [\"cms\"], []]]", "config: invalid length 2, expected struct ReconCfg with 8 elements"},
      {"[recon]\ncloud = []", "config: invalid length 0, expected struct CloudCfg with 1 element"},
      {"[recon.cloud]\nproviders = [[\"p\", \"k\"]]",
       "config: invalid length 2, expected struct CloudProvider with 4 elements"},
      {"[recon.cloud]\nproviders = [[\"p\", \"k\", \"h\", \"none\", \"x\"]]",
       "config: invalid length 5, expected fewer elements in array"},
      {"[[security.categories]]\nid = \"a\"\nlabel = \"b\"", "config: missing field `advice`"},
      {"[recon]\ncomments = 3", "config: invalid type: integer `3`, expected struct CommentsCfg"},
      {"recon = \"x\"", "config: invalid type: string \"x\", expected struct ReconCfg"},
  };
  // Each case must fail with exactly the listed text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const auto r = load_small(c.user);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(LoadConfig, MissingTopLevelSectionsAndUnparsableTexts) {
  // Structural errors in the default text itself also carry plain "config: "; with an empty text,
  // `tool` is the first missing field reported.
  const auto no_checks = detail::load_config_over("[tool]\nname = \"a\"\nvendor = \"b\"\nurl = \"c\"\n", std::nullopt);
  ASSERT_FALSE(no_checks.ok());
  EXPECT_EQ(no_checks.error(), "config: missing field `checks`");

  const auto no_tool = detail::load_config_over("", std::nullopt);
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error(), "config: missing field `tool`");

  // The three texts are a syntax error, a duplicate key and a table defined twice. Failing as user
  // text gives "config: ", and failing as the default text gives "default config: ".
  for (const char* bad : {"this is = not toml [", "a = 1\na = 2\n", "[tool]\nname = \"x\"\n[tool]\nvendor = \"y\"\n"}) {
    SCOPED_TRACE(bad);
    const auto user = load_small(bad);
    ASSERT_FALSE(user.ok());
    EXPECT_TRUE(user.error().starts_with("config: ")) << user.error();
    const auto dflt = detail::load_config_over(bad, std::nullopt);
    ASSERT_FALSE(dflt.ok());
    EXPECT_TRUE(dflt.error().starts_with("default config: ")) << dflt.error();
  }
}

// Keys that no user table can delete, left out of the defaults themselves.
TEST(LoadConfig, DefaultsWithoutOptionalOrRequiredKeys) {
  // Removes the first occurrence of `cut` from the fixture; a `cut` that is not found is reported
  // as a failure.
  const auto without = [](std::string_view cut) {
    std::string text(kSmallDefault);
    const std::size_t at = text.find(cut);
    EXPECT_NE(at, std::string::npos) << cut;
    return text.erase(at, cut.size());
  };
  // A missing `[rules]` section loads and leaves both compiled sets empty.
  const auto no_rules = detail::load_config_over(without("[rules]\ndisabled = []\n[rules.levels]\n"), std::nullopt);
  ASSERT_TRUE(no_rules.ok()) << no_rules.error();
  EXPECT_TRUE((*no_rules)->disabled.empty() && (*no_rules)->levels.empty());
  const auto no_levels = detail::load_config_over(without("[rules.levels]\n"), std::nullopt);
  ASSERT_TRUE(no_levels.ok()) << no_levels.error();
  EXPECT_TRUE((*no_levels)->config.rules.levels.empty());

  // Without `legacy_tokens`, both the raw list and the compiled set are empty.
  const auto no_legacy = detail::load_config_over(without("legacy_tokens = [\"HTTrack\", \"webzip\"]\n"), std::nullopt);
  ASSERT_TRUE(no_legacy.ok()) << no_legacy.error();
  EXPECT_TRUE((*no_legacy)->config.crawlers.legacy_tokens.empty());
  EXPECT_TRUE((*no_legacy)->legacy_tokens.empty());

  // The first "cms = true\n" in the fixture sits under `[checks.recon]`, and that switch is
  // required.
  const auto no_cms = detail::load_config_over(without("cms = true\n"), std::nullopt);
  ASSERT_FALSE(no_cms.ok());
  EXPECT_EQ(no_cms.error(), "config: missing field `cms`");
  // A bad value is reported before a missing key.
  const auto no_cms_bad = detail::load_config_over(without("cms = true\n"), "[checks.recon]\ncomments = 1");
  ASSERT_FALSE(no_cms_bad.ok());
  EXPECT_EQ(no_cms_bad.error(), "config: invalid type: integer `1`, expected a boolean");
}

TEST(LoadConfig, EachCallBuildsAnIndependentConfig) {
  // Two loads of the same text give distinct objects; only the memo shares results.
  const auto a = load_small(std::nullopt);
  const auto b = load_small(std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->get(), b->get());
}

}  // namespace
}  // namespace korvex
