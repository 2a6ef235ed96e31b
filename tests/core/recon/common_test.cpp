// What a pattern needs of a text before it can match: the needs read from
// pattern texts, texts that the patterns match (which must never be refused),
// and every configured platform and generator pattern against the real
// corpus, where refusing a text the pattern matches would change a finding.

#include "recon/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "recon/platform.h"
#include "url/url.h"
#include "util/literal_index.h"
#include "util/regex.h"
#include "util/unicode.h"

namespace korvex::recon {
namespace {

using testing::default_config;
using testing::parse_english;

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(LiteralPattern, DropsOneEndAnchorThenEveryWildcard) {
  const TextCase cases[] = {
      {"/a*b$", "/ab"}, {"/a$$", "/a$"}, {"*", ""},       {"/a$b", "/a$b"},
      {"", ""},         {"$", ""},       {"/*.php*$", "/.php"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(literal_pattern(c.input), c.expected);
  }
}

TEST(PathSegments, SplitsTheLowerCasedLiteralPathBeforeTheQuery) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"/Shop//Cart/*?id=1$", {"shop", "cart"}},
      {"/", {}},
      {"", {}},
      {"/a/b/", {"a", "b"}},
      {"*/\xc3\x84" "B", {"\xc3\xa4" "b"}},
      {"/a?b/c", {"a"}},
      {"/a*/*b", {"a", "b"}},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(path_segments(path), expected);
  }
}

TEST(LowercasedRules, KeepsFileOrderAndLeavesOutEmptyPaths) {
  std::vector<Group> groups(2);
  groups[0].rules = {{"/Admin", 2, RuleType::disallow}, {"", 3, RuleType::disallow}};
  groups[1].rules = {{"/Public/\xc3\x84", 6, RuleType::allow}, {"/x", 7, RuleType::disallow}};
  const auto rules = lowercased_rules(groups);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].path, "/admin");
  EXPECT_EQ(rules[0].rule, &groups[0].rules[0]);
  EXPECT_EQ(rules[0].group, &groups[0]);
  EXPECT_EQ(rules[1].path, "/public/\xc3\xa4");
  EXPECT_EQ(rules[1].rule->path, "/Public/\xc3\x84");
  EXPECT_EQ(rules[1].group, &groups[1]);
  EXPECT_EQ(rules[2].rule->line, 7u);
}

struct NeedsCase {
  const char* pattern;
  LiteralNeeds needs;
};

TEST(LiteralNeeds, ReadFromThePatternText) {
  const NeedsCase cases[] = {
      {"^/wp-admin", {"/wp-admin", {}, {}}},
      {"^/xmlrpc\\.php", {"/xmlrpc.php", {}, {}}},
      {"/trackback", {"", {"/trackback"}, {}}},
      {"\\?replytocom=", {"", {"?replytocom="}, {}}},
      // An optional character leaves the run; "+" keeps it but ends the run.
      {"^/\\*?\\?s=", {"/", {"?s="}, {}}},
      {"^/ab+c", {"/ab", {"c"}, {}}},
      {"^/abc?d", {"/ab", {"d"}, {}}},
      {"^/a{2}b", {"/", {"b"}, {}}},
      {"services?", {"", {"service"}, {}}},
      // Optional groups ask nothing; required ones ask one of their branches.
      {"^/(?:index\\.php/|\\?q=)?node/add", {"/", {"node/add"}, {}}},
      {"^/(?:install|update|cron)\\.php", {"/", {".php"}, {{"install", "update", "cron"}}}},
      {"(^|/)(graphql|graphiql)(/|$|\\?)", {"", {}, {{"graphql", "graphiql"}}}},
      {"(^|/)(swagger[^/]*|[^/]+\\.wsdl|v\\d+)(/|$)", {"", {}, {{"swagger", ".wsdl", "v"}}}},
      {"rank math|aioseo", {"", {}, {{"rank math", "aioseo"}}}},
      {"\\baem\\b", {"", {"aem"}, {}}},
      {"écrit à", {"", {"écrit à"}, {}}},
      {"^/é?x", {"/", {"x"}, {}}},
      {"a[b|c]d", {"", {"a", "d"}, {}}},
      {"a[]|]d", {"", {"a", "d"}, {}}},
      {"x[[:alpha:]|]y", {"", {"x", "y"}, {}}},
      {"a(?=b)c", {"", {"a", "c"}, {}}},
      {"a(?!b|c)d", {"", {"a", "d"}, {}}},
      {"a.b$", {"", {"a", "b"}, {}}},
      // What the reader does not know asks nothing at all.
      {"(?i)wordpress", {}},
      {"a(?i)b", {}},
      {"(*UCP)abc", {}},
      {"\\Qa|b\\E", {}},
      {"\\x41bc", {}},
      {"(a)\\1", {}},
      {"a{,2}b", {}},
      {"/{id}", {}},
      {"(?<n>abc)", {}},
      {"a|(?:b|)", {}},
      {"", {}},
  };
  for (const NeedsCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(LiteralNeeds::of(c.pattern), c.needs);
  }
}

TEST(LiteralNeeds, NeverRefuseATextThePatternMatches) {
  const std::pair<const char*, const char*> cases[] = {
      {"^/\\*?\\?s=", "/?s=x"},        {"^/\\*?\\?s=", "/*?s="},
      {"^/ab+c", "/abbbc"},           {"^/abc?d", "/abd"},
      {"^/a{0,2}b", "/b"},            {"^/a*?b", "/b"},
      {"services?", "/service"},      {"^/(?:index\\.php/|\\?q=)?node/add", "/node/add"},
      {"^/(?:index\\.php/|\\?q=)?node/add", "/?q=node/add"},
      {"(^|/)(graphql|v\\d+)(/|$)", "/v2/x"},
      {"^/é?x", "/x"},                {"(?:ab|cd)+e", "cdabe"},
      {"a[b|c]d", "a|d"},             {"x(?:y|z)?w", "xw"},
      {"(a|bc)*d", "d"},              {"a\\.b", "a.b"},
  };
  for (const auto& [pattern, text] : cases) {
    SCOPED_TRACE(std::string(pattern) + " on " + text);
    ASSERT_TRUE(Regex::must(pattern).is_match(text));
    EXPECT_TRUE(LiteralNeeds::of(pattern).may_match(text));
  }
  EXPECT_FALSE(LiteralNeeds::of("^/wp-admin").may_match("/x/wp-admin"));
  EXPECT_FALSE(LiteralNeeds::of("(graphql|rpc)/").may_match("/api/"));
}

// Every configured platform, generator and API pattern over the distinct
// lower-cased rule paths and comments of a quarter of the corpus (every
// fourth file, to keep the run short): a text whose needs are missing is
// never one the pattern matches.
TEST(LiteralNeeds, ConfiguredPatternsOverTheCorpus) {
  const auto files = testing::corpus_files();
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> comments;
  std::unordered_set<std::string> literals;  // as the API step reads a path
  for (std::size_t i = 0; i < files.size(); i += 4) {
    const ParsedRobots doc = parse_english(testing::read_decoded(files[i]));
    for (const LowercasedRule& rule : lowercased_rules(doc.groups)) {
      paths.insert(rule.path);
      literals.insert(literal_pattern(rule.path));
    }
    for (const LowercasedComment& comment : lowercased_comments(collect_comments(doc))) {
      comments.insert(comment.lower);
    }
  }
  const CompiledConfig& config = default_config();
  std::size_t refused = 0;
  const auto check = [&](const Regex& pattern, const std::unordered_set<std::string>& texts) {
    const LiteralNeeds needs = LiteralNeeds::of(pattern.pattern());
    for (const std::string& text : texts) {
      if (needs.may_match(text)) continue;
      ++refused;
      if (pattern.is_match(text)) ADD_FAILURE() << pattern.pattern() << " matches " << text;
    }
  };
  for (const CompiledCmsSignature& signature : config.cms_signatures) {
    for (const Regex& pattern : signature.strong) check(pattern, paths);
    for (const Regex& pattern : signature.weak) check(pattern, paths);
    for (const Regex& pattern : signature.comments) check(pattern, comments);
  }
  for (const CompiledGenerator& generator : config.generators) {
    for (const Regex& pattern : generator.comments) check(pattern, comments);
  }
  for (const CompiledApiSignature& signature : config.api_signatures) check(signature.pattern, literals);
  // The needs do their work: most texts are refused without a regex call.
  EXPECT_GT(refused, paths.size());
}

// Every pattern family of the default rules over the texts it runs on, from
// some 500 files spread over the corpus: the patterns that match a text,
// tried one by one, are exactly the candidates the family's index gives that
// match.
TEST(PatternFamily, IndexLeavesOutNoMatchOverTheCorpus) {
  const auto files = testing::corpus_files();
  const std::size_t step = std::max<std::size_t>(1, files.size() / 500);
  std::unordered_set<std::string> paths;     // lower-cased, as platform and security read them
  std::unordered_set<std::string> literals;  // as the API step reads a path
  std::unordered_set<std::string> comments;  // lower-cased
  std::unordered_set<std::string> hosts;     // of absolute rule paths and sitemaps
  for (std::size_t i = 0; i < files.size(); i += step) {
    const ParsedRobots doc = parse_english(testing::read_decoded(files[i]));
    for (const LowercasedRule& rule : lowercased_rules(doc.groups)) {
      paths.insert(rule.path);
      if (rule.path.ends_with('$')) paths.insert(rule.path.substr(0, rule.path.size() - 1));
      literals.insert(literal_pattern(rule.path));
    }
    for (const LowercasedComment& comment : lowercased_comments(collect_comments(doc))) {
      comments.insert(comment.lower);
    }
    for (const SitemapRef& sitemap : doc.sitemaps) {
      if (auto url = Url::parse(sitemap.url); url && url->host()) hosts.insert(unicode::to_lower(*url->host()));
    }
  }
  const CompiledConfig& config = default_config();
  std::size_t tried = 0;
  const auto check = [&](const char* name, const PatternFamily& family, const std::unordered_set<std::string>& texts) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(family.patterns.empty());
    std::vector<std::uint32_t> listed;
    for (const std::string& text : texts) {
      family.candidates(text, listed);
      std::vector<std::uint32_t> matching;
      for (std::uint32_t i = 0; i < family.patterns.size(); ++i) {
        if (family.patterns[i].is_match(text)) matching.push_back(i);
      }
      std::vector<std::uint32_t> listed_matching;
      for (const std::uint32_t i : listed) {
        if (family.patterns[i].is_match(text)) listed_matching.push_back(i);
      }
      ASSERT_EQ(listed_matching, matching) << text;
      tried += family.patterns.size() - listed.size();
    }
  };
  check("security", config.security_family, paths);
  check("cms paths", config.cms_paths, paths);
  check("cms comments", config.cms_comments, comments);
  check("generators", config.generator_comments, comments);
  check("api", config.api_family, literals);
  check("cloud", config.cloud_hosts, hosts);
  // The index does its work: most patterns are never tried.
  EXPECT_GT(tried, 10 * paths.size());
}

}  // namespace
}  // namespace korvex::recon
