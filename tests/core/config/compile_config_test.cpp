// Validation and compilation: messages naming the configuration path of the
// bad value, and what the compiled records hold.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "config/compiled_config.h"
#include "fixture.h"

namespace korvex {
namespace {

using testing::load_small;

// The loaded configuration; a load that fails here is a broken test.
CompiledConfigPtr ok(const Result<CompiledConfigPtr>& r) {
  // EXPECT records the error text first; abort then stops the run, since dereferencing a failed
  // result would be meaningless.
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) std::abort();
  return *r;
}

std::string error_of(const std::string& user) {
  const auto r = load_small(user);
  // "<loaded>" makes a case that loads by mistake fail with a readable mismatch.
  return r.ok() ? std::string("<loaded>") : r.error();
}

std::string provider_with_bucket(std::string_view bucket) {
  // The bucket goes into a TOML literal string, so backslashes and double quotes in it reach the
  // parser unchanged.
  return "[[recon.cloud.providers]]\nprovider = \"P\"\nkind = \"storage\"\nhost = '^(x)$'\nbucket = '" +
         std::string(bucket) + "'\n";
}

// Messages with no prefix, each beginning with the path of the bad value.
TEST(CompileConfig, ValidationMessages) {
  struct Case {
    std::string user;
    std::string message;
  };
  // Each case appends severity plus keywords or a pattern; repeating this header opens the next
  // array entry.
  const std::string sig = "[[security.signatures]]\ncategory = \"admin\"\nreason = \"r\"\n";
  // Indexes count from zero, as in the first case, whose fourth signature has empty keywords and
  // no pattern; a bad bucket spec quotes only the failing alternative or part, e.g. `` for the
  // empty alternative after "host:1|", and 18446744073709551616 is one above the largest uint64.
  const Case cases[] = {
      {sig + "severity = \"high\"\nkeywords = [\"a\"]\n" + sig + "severity = \"low\"\nkeywords = [\"b\"]\n" + sig +
           "severity = \"low\"\npattern = 'c'\n" + sig + "severity = \"high\"\nkeywords = []\n",
       "security.signatures[3]: needs keywords or a pattern"},
      {sig + "severity = \"High\"\nkeywords = [\"a\"]\n", "security.signatures[0]: severity must be high, medium or low"},
      {sig + "severity = \"\"\npattern = 'a'\n", "security.signatures[0]: severity must be high, medium or low"},
      // The first signature's bad pattern comes before the second's bad severity.
      {sig + "severity = \"high\"\npattern = '('\n" + sig + "severity = \"bad\"\nkeywords = [\"a\"]\n",
       "security.signatures[0]: invalid regex `(`: "},
      {"[security]\nignore = ['^/ok', '[']", "security.ignore: invalid regex `[`: "},
      // A switched-off feature's patterns are still checked.
      {"[checks]\nsecurity = false\n[security]\nignore = ['(']", "security.ignore: invalid regex `(`: "},
      {"[[recon.cms.signatures]]\nname = \"Shop\"\nkind = \"cms\"\nweak = ['ok', 'a{2,1}']",
       "recon.cms.signatures (Shop): invalid regex `a{2,1}`: "},
      {"[[recon.generators]]\nname = \"Gen\"\ncomments = ['(?<']", "recon.generators (Gen): invalid regex `(?<`: "},
      {"[[recon.cloud.providers]]\nprovider = \"P\"\nkind = \"storage\"\nhost = '('",
       "recon.cloud.providers (P): invalid regex `(`: "},
      {"[recon.hosts]\nenv_path_hint = '\\'", "recon.hosts.env_path_hint: invalid regex `\\`: "},
      {"[[recon.api.signatures]]\nkind = \"a\"\npattern = 'ok'\n[[recon.api.signatures]]\nkind = \"b\"\npattern = '+'",
       "recon.api.signatures: invalid regex `+`: "},
      {"[recon.data]\nfeed_file_wildcard = '('", "recon.data.feed_file_wildcard: invalid regex `(`: "},
      {"[recon.data]\ntracking_keys = '('", "recon.data.tracking_keys: invalid regex `(`: "},
      {"[[recon.data.portal_kinds]]\npattern = '('\nlabel = \"l\"", "recon.data.portal_kinds: invalid regex `(`: "},
      {"[recon.comments]\nnotes = '(?P<'", "recon.comments.notes: invalid regex `(?P<`: "},
      {"[rules.levels]\n\"seo.trailingSlash\" = \"Info\"",
       "rules.levels.seo.trailingSlash: level must be error, warning or info"},
      {"[rules.levels]\n\"x\" = \" info\"", "rules.levels.x: level must be error, warning or info"},
      {"[[crawlers.list]]\nname = \"Bot\"\ntokens = [\"bot\"]\ncategory = \"Search\"",
       "crawlers.list (Bot): unknown category Search"},
      {provider_with_bucket("None"), "recon.cloud.providers (P): bad bucket spec `None`"},
      {provider_with_bucket("host:1|"), "recon.cloud.providers (P): bad bucket spec ``"},
      {provider_with_bucket("host:1+segment:1"), "recon.cloud.providers (P): bad bucket spec `host:1+segment:1`"},
      {provider_with_bucket("HOST:1"), "recon.cloud.providers (P): bad bucket spec `HOST:1`"},
      {provider_with_bucket("host:-1"), "recon.cloud.providers (P): bad bucket spec `host:-1`"},
      {provider_with_bucket("host:"), "recon.cloud.providers (P): bad bucket spec `host:`"},
      {provider_with_bucket("segment:x"), "recon.cloud.providers (P): bad bucket spec `segment:x`"},
      {provider_with_bucket("host:1 + segment:+"), "recon.cloud.providers (P): bad bucket spec `segment:+`"},
      {provider_with_bucket("host:18446744073709551616"),
       "recon.cloud.providers (P): bad bucket spec `host:18446744073709551616`"},
      {provider_with_bucket("query:1"), "recon.cloud.providers (P): bad bucket spec `query:1`"},
      {provider_with_bucket("path:("), "recon.cloud.providers (P): invalid regex `(`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string error = error_of(c.user);
    // Messages ending in ": " are followed by the regex engine's own error text, so only the
    // prefix and the presence of further text are checked.
    if (c.message.ends_with(": ")) {
      // The engine's own description follows.
      EXPECT_TRUE(error.starts_with(c.message)) << error;
      EXPECT_GT(error.size(), c.message.size()) << error;
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

// '|' separates alternatives and '+' joins parts; "host:1|segment:1" gives 2 alternatives of 1
// part, and "host:1 + segment:1" gives 1 alternative of 2 parts.
TEST(CompileConfig, BucketRules) {
  using Part = BucketPart;
  struct Case {
    const char* spec;
    std::size_t alternatives;
    std::size_t first_parts;
  };
  const Case cases[] = {
      {"", 0, 0},           {"none", 0, 0},          {"  none\t", 0, 0},          {"host:1", 1, 1},
      {"host:1|segment:1", 2, 1}, {"host:1 + segment:1", 1, 2}, {"path:^/file/([^/]+)|segment:1", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The pointer is held so the reference below stays valid for the whole case.
    const CompiledConfigPtr cc_held = ok(load_small(provider_with_bucket(c.spec)));
    const CompiledConfig& cc = *cc_held;
    const BucketRule& rule = cc.cloud_providers.at(0).bucket;
    ASSERT_EQ(rule.size(), c.alternatives);
    if (c.alternatives) {
      EXPECT_EQ(rule[0].size(), c.first_parts);
    }
  }

  struct Number {
    const char* spec;
    std::uint64_t n;
  };
  // Blanks around the number and a leading '+' are accepted; UINT64_MAX itself loads, while one
  // more fails in ValidationMessages.
  for (const Number& c : {Number{"host: 1", 1}, Number{"host:+7", 7}, Number{"segment:  2 ", 2},
                          Number{"host:18446744073709551615", UINT64_MAX}}) {
    SCOPED_TRACE(c.spec);
    // The bucket rule is copied by value, so the temporary configuration may go once the statement
    // ends.
    const BucketRule rule = ok(load_small(provider_with_bucket(c.spec)))->cloud_providers.at(0).bucket;
    const Part& part = rule.at(0).at(0);
    const std::uint64_t n = std::holds_alternative<BucketHost>(part) ? std::get<BucketHost>(part).n
                                                                     : std::get<BucketSegment>(part).n;
    EXPECT_EQ(n, c.n);
  }

  // Blanks after "path:" belong to the pattern.
  const BucketRule path = ok(load_small(provider_with_bucket("path: x(y)")))->cloud_providers.at(0).bucket;
  EXPECT_EQ(std::get<BucketPath>(path.at(0).at(0)).pattern.pattern(), " x(y)");
}

TEST(CompileConfig, SecuritySignaturePatterns) {
  // The first signature has both keywords and a pattern; the second has an unknown category and
  // the severity "info", and still loads.
  const CompiledConfigPtr c_held = ok(load_small(R"toml(
[[security.signatures]]
category = "admin"
severity = "low"
reason = "r"
keywords = ["wp-admin", "wp-login.php", "user/login", "a+b(c)"]
pattern = '^/secret'
[[security.signatures]]
category = "unknown-category"
severity = "info"
reason = "r"
pattern = '^/p'
)toml"));
  const CompiledConfig& c = *c_held;
  ASSERT_EQ(c.security_signatures.size(), 2u);
  const auto& both = c.security_signatures[0];
  ASSERT_EQ(both.patterns.size(), 2u);
  // Keywords are regex-escaped and joined into one pattern that must start the path or follow '/',
  // and end at '/', the end, '*' or '.'; the written pattern follows it.
  EXPECT_EQ(both.patterns[0].pattern(),
            R"((?:^|/)(?:wp-admin|wp-login\.php|user/login|a\+b\(c\))(?:/|$|\*|\.))");
  EXPECT_EQ(both.patterns[1].pattern(), "^/secret");
  // A level name passes as a severity and is kept as written.
  EXPECT_EQ(c.security_signatures[1].severity, "info");
  EXPECT_EQ(c.security_signatures[1].patterns.size(), 1u);

  const Regex& kw = both.patterns[0];
  struct Case {
    const char* path;
    bool hit;
  };
  // "/my-wp-admin" misses because no '/' precedes the keyword, and "/wp-administration" misses
  // because a letter follows it.
  for (const Case& m : {Case{"/wp-admin/", true}, Case{"wp-admin", true}, Case{"/x/wp-admin*", true},
                        Case{"/wp-login.php", true}, Case{"/wp-loginXphp", false}, Case{"/user/login/", true},
                        Case{"/wp-administration", false}, Case{"/my-wp-admin", false}, Case{"/a+b(c).", true}}) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(kw.is_match(m.path), m.hit);
  }
}

// Every severity that passes is kept as written and ranked once here: the
// three severities as themselves, a level name after low.
TEST(CompileConfig, SignatureSeverityKeptAsWrittenAndRanked) {
  struct Case {
    const char* written;
    Severity rank;
  };
  // The three level names all rank as Severity::info while keeping their written text.
  const Case cases[] = {{"high", Severity::high},   {"medium", Severity::medium}, {"low", Severity::low},
                        {"info", Severity::info},   {"error", Severity::info},    {"warning", Severity::info}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const CompiledConfigPtr compiled = ok(load_small(std::string("[[security.signatures]]\ncategory = \"admin\"\n") +
                                                     "reason = \"r\"\npattern = 'x'\nseverity = \"" + c.written +
                                                     "\"\n"));
    ASSERT_EQ(compiled->security_signatures.size(), 1u);
    EXPECT_EQ(compiled->security_signatures[0].severity, c.written);
    EXPECT_EQ(compiled->security_signatures[0].rank, c.rank);
  }
}

TEST(CompileConfig, SetsMapsAndSkippedSignatures) {
  // "Broken" is listed as disabled, so its invalid '(' raises no error, and the unknown
  // "NoSuchName" is not rejected either.
  const CompiledConfigPtr c_held = ok(load_small(R"toml(
[rules]
disabled = ["Seo.caseSensitive", "seo.caseSensitive"]
[recon.cms]
disabled = ["Broken", "NoSuchName"]
[[recon.cms.signatures]]
name = "Broken"
kind = "cms"
strong = ['(']
[[recon.cms.signatures]]
name = "Kept"
kind = "cms"
defaults = ["/Admin/$$", "/admin/", "/x$y"]
)toml"));
  const CompiledConfig& c = *c_held;
  // A disabled signature is neither compiled nor validated.
  ASSERT_EQ(c.cms_signatures.size(), 1u);
  EXPECT_EQ(c.cms_signatures[0].name, "Kept");
  // Three written defaults give two entries in the set.
  EXPECT_EQ(c.cms_signatures[0].defaults, (StringSet{"/admin/", "/x$y"}));
  // Disabled rule ids are kept as written, so two spellings differing only in case both remain.
  EXPECT_EQ(c.disabled, (StringSet{"Seo.caseSensitive", "seo.caseSensitive"}));

  // With no user text, the values below come from the base configuration alone.
  const CompiledConfigPtr d_held = ok(load_small(std::nullopt));
  const CompiledConfig& d = *d_held;
  EXPECT_EQ(d.legacy_tokens, (StringSet{"httrack", "webzip"}));
  // Both groups list "ts" (once as "TS"): the later group wins.
  ASSERT_EQ(d.extensions.size(), 2u);
  EXPECT_EQ(d.extensions.at("ts").category, "source");
  EXPECT_EQ(d.extensions.at("ts").tech, "recon.ext.tech.ts");
  EXPECT_EQ(d.extensions.at("bak").category, "backup");
  EXPECT_EQ(d.cms_signatures[0].defaults, (StringSet{"/wp-admin/", "/wp-login.php"}));
  EXPECT_EQ(d.data.search_keys, (StringSet{"q", "s"}));
}

TEST(CompileConfig, ParseLevelTakesOnlyTheExactNames) {
  EXPECT_EQ(parse_level("error"), Level::error);
  EXPECT_EQ(parse_level("warning"), Level::warning);
  EXPECT_EQ(parse_level("info"), Level::info);
  // Only the exact lower-case names parse: no trimming, no other case and no aliases.
  for (const char* bad : {"", "Error", "INFO", " info", "info ", "note", "warn"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_level(bad));
  }
}

// A user pattern arrives from outside: catastrophic backtracking must end in
// "no match" rather than hang the analysis.
TEST(CompileConfig, HostileUserPatternEndsAsNoMatch) {
  const CompiledConfigPtr c_held = ok(load_small("[[recon.api.signatures]]\nkind = \"evil\"\npattern = '^(a|aa)+$'\n"));
  const CompiledConfig& c = *c_held;
  const Regex& evil = c.api_signatures.at(0).pattern;
  // A short input still matches, so only the long failing input runs into the engine's limit, and
  // find gives no match as well.
  EXPECT_TRUE(evil.is_match("aaaa"));
  EXPECT_FALSE(evil.is_match(std::string(5000, 'a') + "b"));
  EXPECT_FALSE(evil.find(std::string(5000, 'a') + "b"));
}

}  // namespace
}  // namespace korvex
