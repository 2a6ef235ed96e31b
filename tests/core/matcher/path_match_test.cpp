#include "matcher/path_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/regex.h"

namespace korvex {
namespace {

TEST(NormalisePath, CanonicalForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/%7euser", "/~user"},
      {"/%41%2d%5F", "/A-_"},
      {"/a%2fb", "/a%2Fb"},
      {"/%2F", "/%2F"},
      {"/%c3", "/%C3"},
      {"/%25", "/%25"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%G1", "/%G1"},
      {"/100%", "/100%"},
      {"/%%41", "/%A"},  // a lone "%" is copied, the next one is read normally
      {"/a b", "/a%20b"},
      {"/a\tb", "/a%09b"},
      {"/\x7f", "/%7F"},
      {"/\xc3\xbc", "/%C3%BC"},
      {"/\xe2\x82\xac", "/%E2%82%AC"},
      {"/%e2%82%ac", "/%E2%82%AC"},
      {"/*?a=$&#", "/*?a=$&#"},
      {"", ""},
      // What the URL parser encodes: its path set before the first "?"...
      {"/<>\"{}`^", "/%3C%3E%22%7B%7D%60%5E"},
      {"/%3c%3E%22%7b%7D%60%5e", "/%3C%3E%22%7B%7D%60%5E"},
      {"/a'b", "/a'b"},
      {"/*<$", "/*%3C$"},
      // ... and after it "'" too; the path set still holds there.
      {"/q?a'b<{", "/q?a%27b%3C%7B"},
      {"/q?a?'", "/q?a?%27"},
      {"/q%3F'", "/q%3F'"},  // an escaped "?" starts no query
      {"/*'?'", "/*'?%27"},
      // Reserved characters and the escapes of any stay as written.
      {"/!$&()*+,;=:@[]|\\", "/!$&()*+,;=:@[]|\\"},
      {"/%2A%2F%3F%23%27", "/%2A%2F%3F%23%27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_path(c.in), c.out);
  }
}

TEST(PatternMatches, Table) {
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const Case cases[] = {
      // Escapes: compared only in canonical form.
      {"/a%2Fb", "/a%2fb", true},
      {"/a%2Fb", "/a/b", false},
      {"/~a", "/%7Ea", true},
      {"/%7ea", "/~a", true},
      {"/\xc3\xa9", "/%c3%a9", true},
      // Prefix matching and the closing "$".
      {"/page$", "/page", true},
      {"/page$", "/page/", false},
      {"/page$", "/page?x=1", false},
      {"/page", "/page", true},
      {"/page", "/page/", true},
      {"/page", "/page?x=1", true},
      {"/page", "/Page", false},  // case-sensitive
      {"/a$b", "/a$b", true},     // "$" in the middle is literal
      {"/a$b", "/a$bc", true},
      {"/a$$", "/a$", true},      // only the last "$" anchors
      {"/a$$", "/a$b", false},
      // "*".
      {"*", "/anything", true},
      {"*", "", true},
      {"$", "", true},
      {"$", "/", false},
      {"/*", "/x", true},
      {"/*", "x", false},
      {"/fish*.php", "/fish.php", true},
      {"/fish*.php", "/fishheads/catfish.php?parameters", true},
      {"/fish*.php", "/Fish.PHP", false},
      {"/*.php$", "/filename.php", true},
      {"/*.php$", "/filename.php?parameters", false},
      {"/*.php$", "/filename.php5", false},
      {"/*.php$", "/a.php.php", true},
      {"/a**b", "/ab", true},
      {"/a*b*c$", "/abc", true},
      {"/a*b*c$", "/abcb", false},
      {"/a*ab$", "/ab", false},  // the pieces may not overlap
      {"/a*ab$", "/aab", true},
      {"/*a*$", "/xa", true},
      {"/x*", "/", false},
      // Empty pattern matches every path.
      {"", "/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.path);
    EXPECT_EQ(pattern_matches(c.pattern, c.path), c.matches);
  }
}

// A rule and a path meet in the form the URL parser gives an address,
// whichever side writes a character raw and whichever encodes it.
TEST(PatternMatches, CharactersTheUrlParserEncodes) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  const Case cases[] = {
      {"/a<b", "/a%3Cb"}, {"/a>b", "/a%3Eb"}, {"/a\"b", "/a%22b"}, {"/a{b", "/a%7Bb"},
      {"/a}b", "/a%7Db"}, {"/a`b", "/a%60b"}, {"/a^b", "/a%5Eb"},   {"/q?a'b", "/q?a%27b"},
      {"/q?a{b", "/q?a%7Bb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    for (const std::string& pattern : {c.raw, c.encoded, c.raw + "$", "/*" + c.encoded.substr(2)}) {
      for (const std::string& path : {c.raw, c.encoded}) {
        SCOPED_TRACE(pattern + " vs " + path);
        EXPECT_TRUE(pattern_matches(pattern, path));
      }
    }
  }
  // "'" is reserved in a path: there it and its escape differ.
  EXPECT_FALSE(pattern_matches("/a'b", "/a%27b"));
  EXPECT_FALSE(pattern_matches("/a%27b", "/a'b"));
}

TEST(BestRule, EncodedAndRawSpellingsRankAlike) {
  // One canonical pattern, so one length: the tie goes to the Allow.
  const Rule disallow{"/a<b", 1, RuleType::disallow};
  const Rule allow{"/a%3Cb", 2, RuleType::allow};
  const Rule* rules[] = {&disallow, &allow};
  for (const char* path : {"/a<b", "/a%3cb", "/a<bc"}) {
    SCOPED_TRACE(path);
    const RuleMatch m = best_rule(rules, path);
    EXPECT_TRUE(m.allowed);
    EXPECT_EQ(m.rule, &allow);
  }
}

// The meaning of a pattern is its anchored regular-expression translation:
// "^" + pieces joined by ".*" + "$" when it ends with "$". This reference
// walks that expression by plain backtracking (fine for short texts) and the
// matcher must agree with it on every pattern and path built from a small
// alphabet rich in "*", "$" and escapes.
bool translated_regex_matches(const std::string& pattern, const std::string& path) {
  std::string body = normalise_path(pattern);
  const std::string p = normalise_path(path);
  const bool anchored = !body.empty() && body.back() == '$';
  if (anchored) body.pop_back();
  std::function<bool(std::size_t, std::size_t)> walk = [&](std::size_t i, std::size_t j) -> bool {
    if (i == body.size()) return !anchored || j == p.size();
    if (body[i] == '*') {
      for (std::size_t k = j; k <= p.size(); ++k) {
        if (walk(i + 1, k)) return true;
      }
      return false;
    }
    return j < p.size() && p[j] == body[i] && walk(i + 1, j + 1);
  };
  return walk(0, 0);
}

// The translation itself, run by the regular-expression engine: every piece
// between "*" escaped, joined by ".*", "^" before and "$" for a closing "$".
bool engine_matches(const std::string& pattern, const std::string& path) {
  std::string body = normalise_path(pattern);
  const bool anchored = !body.empty() && body.back() == '$';
  if (anchored) body.pop_back();
  std::string expr = "^";
  for (char c : body) {
    if (c == '*') {
      expr += ".*";
      continue;
    }
    if (std::string_view(".+?()|[]{}^$#\\").find(c) != std::string_view::npos) expr += '\\';
    expr += c;
  }
  if (anchored) expr += '$';
  return Regex::must(expr).is_match(normalise_path(path));
}

TEST(PatternMatches, AgreesWithTranslatedExpression) {
  const std::vector<std::string> atoms = {"a", "b", "/", "*", "*", "$", "%61", "%2f", "%2F", "%", ".", "?", "(", "\\",
                                         "%4", "%e9", "\xc3\xa9", " "};
  std::mt19937 rng(12345);
  auto make = [&](std::size_t max_len) {
    std::string s;
    const std::size_t len = rng() % (max_len + 1);
    for (std::size_t i = 0; i < len; ++i) s += atoms[rng() % atoms.size()];
    return s;
  };
  for (int n = 0; n < 20000; ++n) {
    const std::string pattern = make(6);
    const std::string path = make(8);
    const bool expected = translated_regex_matches(pattern, path);
    ASSERT_EQ(pattern_matches(pattern, path), expected) << "pattern " << pattern << " path " << path;
    if (n % 10 == 0) {
      ASSERT_EQ(engine_matches(pattern, path), expected) << "pattern " << pattern << " path " << path;
    }
  }
}

// Long texts exercise the linear substring search that long pieces take.
TEST(PatternMatches, LongPieces) {
  const std::string piece = "/" + std::string(40, 'a') + "b";
  const std::string path = "/x" + std::string(200, 'a') + "b/tail";
  EXPECT_TRUE(pattern_matches("/x*" + piece.substr(1), path));
  EXPECT_TRUE(pattern_matches("/x*" + piece.substr(1) + "*tail$", path));
  EXPECT_FALSE(pattern_matches("/x*" + piece.substr(1) + "c", path));
  const std::string overlapping = std::string(30, 'a') + "b" + std::string(30, 'a');
  EXPECT_TRUE(pattern_matches("/*" + overlapping + "$", "/" + std::string(35, 'a') + "b" + std::string(30, 'a')));
  EXPECT_FALSE(pattern_matches("/*" + overlapping + "$", "/" + std::string(35, 'a') + "b" + std::string(29, 'a')));
}

struct R {
  RuleType type;
  std::string path;
};

struct BestCase {
  std::string name;
  std::vector<R> rules;
  std::string path;
  bool allowed;
  int deciding;  // index into rules, -1 for none
};

// The ranking both the decision of a path and the dead-rule check use: each
// step decides only when the steps before it tie, and no rule outranks itself.
TEST(RuleOutranks, LengthThenAllowThenEarlierLine) {
  const auto A = RuleType::allow;
  const auto D = RuleType::disallow;
  struct Case {
    const char* name;
    Rule a;
    std::size_t a_length;
    Rule b;
    std::size_t b_length;
    bool a_first;
  };
  const Case cases[] = {
      {"longer wins against allow and earlier line", {"", 9, D}, 4, {"", 1, A}, 3, true},
      {"shorter loses", {"", 1, A}, 3, {"", 9, D}, 4, false},
      {"tie: allow wins against earlier line", {"", 9, A}, 3, {"", 1, D}, 3, true},
      {"tie: disallow loses", {"", 1, D}, 3, {"", 9, A}, 3, false},
      {"tie and same type: earlier line wins", {"", 2, D}, 3, {"", 5, D}, 3, true},
      {"tie and same type: later line loses", {"", 5, A}, 3, {"", 2, A}, 3, false},
      {"never itself", {"", 4, A}, 3, {"", 4, A}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_outranks(c.a, c.a_length, c.b, c.b_length), c.a_first);
  }
}

TEST(BestRule, Table) {
  const auto A = RuleType::allow;
  const auto D = RuleType::disallow;
  const BestCase cases[] = {
      {"longer allow beats shorter disallow", {{A, "/p"}, {D, "/"}}, "/page", true, 0},
      {"tie goes to allow (disallow first)", {{D, "/a"}, {A, "/a"}}, "/a", true, 1},
      {"tie goes to allow (allow first)", {{A, "/a"}, {D, "/a"}}, "/a", true, 0},
      {"closing $ counts in the length", {{A, "/a"}, {D, "/a$"}}, "/a", false, 1},
      {"anchored rule misses longer path", {{A, "/a"}, {D, "/a$"}}, "/ab", true, 0},
      {"first of equal rules decides", {{D, "/x"}, {D, "/x"}}, "/x", false, 0},
      {"escape length equals character length", {{A, "/%7Ea"}, {D, "/~a"}}, "/~a", true, 0},
      {"kept escape counts three", {{D, "/a%2F"}, {A, "/a/b"}}, "/a%2fb", false, 0},
      {"star counts in the length", {{A, "/a"}, {D, "/*a"}}, "/a", false, 1},
      {"no rule matches", {{D, "/x"}}, "/y", true, -1},
      {"empty list", {}, "/", true, -1},
      {"path normalised too", {{D, "/~x"}}, "/%7ex", false, 0},
  };
  for (const BestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rule> rules;
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      rules.push_back(Rule{c.rules[i].path, static_cast<std::uint32_t>(i + 1), c.rules[i].type});
    }
    std::vector<const Rule*> refs;
    for (const Rule& r : rules) refs.push_back(&r);
    const RuleMatch m = best_rule(refs, c.path);
    EXPECT_EQ(m.allowed, c.allowed);
    EXPECT_EQ(m.rule, c.deciding < 0 ? nullptr : &rules[c.deciding]);
  }
}

// A rule made of thousands of "*" pieces is the classic catastrophic case of
// a backtracking engine; the matcher must still decide it, and a Disallow
// that matches must block.
TEST(BestRule, LongRunsOfStarsStillDecide) {
  std::string pattern = "/";
  for (int i = 0; i < 3000; ++i) pattern += "*x";
  const std::string exact = "/" + std::string(3000, 'x');
  const std::string short_by_one = "/" + std::string(2999, 'x') + "y";

  const Rule anchored{pattern + "$", 1, RuleType::disallow};
  const Rule open{pattern, 2, RuleType::disallow};
  const Rule allow_root{"/", 3, RuleType::allow};
  const std::vector<const Rule*> rules_anchored{&allow_root, &anchored};
  const std::vector<const Rule*> rules_open{&allow_root, &open};

  EXPECT_FALSE(best_rule(rules_anchored, exact).allowed);
  EXPECT_EQ(best_rule(rules_anchored, exact).rule, &anchored);
  EXPECT_TRUE(best_rule(rules_anchored, short_by_one).allowed);
  EXPECT_FALSE(best_rule(rules_open, exact + "/more").allowed);
  EXPECT_TRUE(best_rule(rules_open, short_by_one).allowed);

  // Stars alone in a long run, and many pieces that almost fit.
  EXPECT_TRUE(pattern_matches("/" + std::string(50000, '*') + "$", "/anything"));
  std::string near_miss = "/";
  for (int i = 0; i < 2000; ++i) near_miss += "*ab";
  near_miss += "*c";
  std::string path = "/";
  for (int i = 0; i < 2000; ++i) path += "ab";
  EXPECT_FALSE(pattern_matches(near_miss, path));
  EXPECT_TRUE(pattern_matches(near_miss, path + "c"));
}

}  // namespace
}  // namespace korvex
