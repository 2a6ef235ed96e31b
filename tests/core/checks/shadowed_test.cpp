/*
 * Tests check_shadowed_rules, which flags robots.txt rules that a rule of the same group
 * duplicates, makes redundant or overrides, and records each flagged line in a ReportedLines set
 * so later calls skip that line. A table of hand-written cases fixes the expected ids, levels,
 * lines and messages, and a second test shows lines reported in per-group calls being skipped in a
 * merged call. naive_shadowed restates the check as a pairwise search, and two tests require the
 * same findings from both on random rule sets and on rules read from sample files. Those file
 * tests use the lint checks' call order: each group first, then the merged groups of each shared
 * token. One more test checks detail::pattern_matches_below against paths tried one by one.
 */
#include "checks/shadowed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/support/corpus.h"
#include "matcher/access.h"
#include "matcher/path_match.h"

namespace korvex {
namespace {

// The English texts, held by the test's own locale so the messages do not
// depend on the built-in dictionary.
LocalePtr english() {
  // The locale holds only the three ids the check emits; {scope} receives the suffix passed to the
  // check, which is empty in most tests, so those messages end directly with the full stop.
  auto locale = std::make_shared<Locale>();
  locale->messages.emplace("seo.duplicate", std::string("Duplicate: \"{rule}\" repeats line {line}{scope}."));
  locale->messages.emplace("seo.redundant",
                           std::string("Redundant: \"{rule}\" never takes effect because \"{winner}\" on line "
                                       "{line} already covers every path it matches{scope}."));
  locale->messages.emplace("seo.overridden",
                           std::string("Overridden: \"{rule}\" never wins because \"{winner}\" on line {line} "
                                       "takes precedence on every path it matches{scope}."));
  return locale;
}

// Short aliases that keep the case tables on few lines.
const auto A = RuleType::allow;
const auto D = RuleType::disallow;

// One rule in table order (type, path as written, line); make_rules turns it into Rule{path, line,
// type}.
struct R {
  RuleType type;
  std::string path;
  std::uint32_t line;
};

// The pointers aim into the given vector, so it must outlive them and must not grow while they are
// used.
std::vector<const Rule*> refs(const std::vector<Rule>& rules) {
  std::vector<const Rule*> out;
  for (const Rule& r : rules) out.push_back(&r);
  return out;
}

std::vector<Rule> make_rules(const std::vector<R>& spec) {
  std::vector<Rule> rules;
  for (const R& r : spec) rules.push_back(Rule{r.path, r.line, r.type});
  return rules;
}

// One expected finding; an empty message skips the text comparison and checks only id, level and
// line.
struct Expected {
  std::string id;
  Level level;
  std::uint32_t line;
  std::string message;  // checked when not empty
};

TEST(ShadowedRules, Table) {
  struct Case {
    std::string name;
    std::vector<R> rules;
    std::vector<Expected> issues;
  };
  // Each case runs in one call with an empty scope, and its issues must appear in exactly this
  // order.
  const Case cases[] = {
      {"later duplicate",
       {{D, "/a", 2}, {D, "/a", 3}},
       {{"seo.duplicate", Level::info, 3, "Duplicate: \"Disallow: /a\" repeats line 2."}}},
      {"longer rule covered by shorter",
       {{D, "/a", 2}, {D, "/abc", 3}},
       {{"seo.redundant", Level::info, 3,
         "Redundant: \"Disallow: /abc\" never takes effect because \"Disallow: /a\" on line 2 already covers "
         "every path it matches."}}},
      {"allow wins a tie (allow first)",
       {{A, "/a", 2}, {D, "/a", 3}},
       {{"seo.overridden", Level::warning, 3,
         "Overridden: \"Disallow: /a\" never wins because \"Allow: /a\" on line 2 takes precedence on every "
         "path it matches."}}},
      {"allow wins a tie (disallow first)", {{D, "/a", 2}, {A, "/a", 3}}, {{"seo.overridden", Level::warning, 2, ""}}},
      {"longer allow is no candidate for a shorter disallow", {{D, "/abc", 2}, {A, "/abcd", 3}}, {}},
      {"wildcards are never subjects; equal-length disallow loses", {{D, "/a*", 2}, {A, "/ab", 3}}, {}},
      {"anchored subject covered by its prefix",
       {{D, "/a", 2}, {D, "/a$", 3}},
       {{"seo.redundant", Level::info, 3, ""}}},
      {"shorter disallow does not override anchored allow", {{A, "/a$", 2}, {D, "/a", 3}}, {}},
      {"escapes count by canonical length", {{D, "/%7Ea", 2}, {A, "/~a", 3}}, {{"seo.overridden", Level::warning, 2, ""}}},
      // Written differently, so each counts as the other's candidate.
      {"escaped copies are redundant, not duplicates, and only the later one",
       {{D, "/~a", 2}, {D, "/%7ea", 3}},
       {{"seo.redundant", Level::info, 3, "Redundant: \"Disallow: /%7ea\" never takes effect because \"Disallow: /~a\" "
                                          "on line 2 already covers every path it matches."}}},
      // A character the URL parser encodes and its escape are one pattern;
      // the finding quotes each rule as written.
      {"raw and encoded spellings of one pattern",
       {{D, "/a%3Cb", 2}, {D, "/a<b", 3}, {A, "/q?x'", 4}, {D, "/q?x%27", 5}},
       {{"seo.redundant", Level::info, 3, "Redundant: \"Disallow: /a<b\" never takes effect because \"Disallow: "
                                          "/a%3Cb\" on line 2 already covers every path it matches."},
        {"seo.overridden", Level::warning, 5, ""}}},
      {"longest candidate wins",
       {{A, "/", 2}, {D, "/a", 3}, {D, "/a/b", 4}},
       {{"seo.redundant", Level::info, 4,
         "Redundant: \"Disallow: /a/b\" never takes effect because \"Disallow: /a\" on line 3 already covers "
         "every path it matches."}}},
      {"longer wildcard beats shorter literal",
       {{D, "/shop", 2}, {A, "/shop*", 3}, {D, "/shop/x", 4}},
       {{"seo.overridden", Level::warning, 2, ""}}},
      {"anchored wildcard only covers anchored subjects",
       {{A, "/*.pdf$", 2}, {D, "/a.pdf", 3}, {D, "/a.pdf$", 4}},
       {{"seo.overridden", Level::warning, 4, ""}}},
      {"first of several duplicates, then redundant",
       {{D, "/a", 2}, {D, "/a", 3}, {D, "/a", 4}, {D, "/ab", 5}},
       {{"seo.duplicate", Level::info, 3, ""}, {"seo.duplicate", Level::info, 4, ""},
        {"seo.redundant", Level::info, 5, ""}}},
      {"empty paths take no part", {{D, "", 2}, {D, "/a", 3}, {A, "", 4}}, {}},
      // Their own finding says they never match; they decide nothing.
      {"rules that match no path neither cover nor are covered",
       {{A, "*", 2}, {D, "$", 3}, {D, "admin", 4}, {D, "admin/x", 5}, {D, "https://a.test/", 6},
        {D, "https://a.test/x", 7}, {A, "%2F", 8}, {D, "%2Fx", 9}},
       {}},
      {"of two spellings only the later is dead",
       {{D, "/caf%C3%A9/", 2}, {D, "/caf\xc3\xa9/", 3}},
       {{"seo.redundant", Level::info, 3,
         "Redundant: \"Disallow: /caf\xc3\xa9/\" never takes effect because \"Disallow: /caf%C3%A9/\" on line 2 "
         "already covers every path it matches."}}},
      {"escaped and plain tilde", {{A, "/~x", 2}, {A, "/%7Ex", 3}, {D, "/", 4}}, {{"seo.redundant", Level::info, 3, ""}}},
      {"percent escapes differing in case", {{D, "/p%2fq", 2}, {D, "/p%2Fq", 3}, {D, "/p%2fq", 4}},
       {{"seo.redundant", Level::info, 3, ""}, {"seo.duplicate", Level::info, 4, ""}}},
      {"wildcard of the other type between subject and winner", {{D, "/", 2}, {A, "/*.css$", 3}, {D, "/wp/inc/", 4}},
       {}},
      {"wildcard of the other type below the winner", {{D, "/ab", 2}, {A, "*d", 3}, {D, "/abc", 4}},
       {{"seo.redundant", Level::info, 4, ""}}},
      {"wildcard of the other type above the subject", {{D, "/", 2}, {A, "/*.css$", 3}, {D, "/ab", 4}},
       {{"seo.redundant", Level::info, 4, ""}}},
      {"wildcard that never reaches below the subject", {{D, "/", 2}, {A, "/b*d", 3}, {D, "/abcde", 4}},
       {{"seo.redundant", Level::info, 4, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Rule> rules = make_rules(c.rules);
    // A fresh sink and ReportedLines per case, so no finding carries over from an earlier case.
    IssueSink sink(english(), IssueKind::seo_trap);
    ReportedLines reported;
    check_shadowed_rules(reported, refs(rules), "", sink);
    // ASSERT rather than EXPECT, so the loop below never indexes past the issues actually
    // produced.
    ASSERT_EQ(sink.issues.size(), c.issues.size());
    for (std::size_t i = 0; i < c.issues.size(); ++i) {
      const Issue& got = sink.issues[i];
      EXPECT_EQ(got.id, c.issues[i].id);
      EXPECT_EQ(got.level, c.issues[i].level);
      EXPECT_EQ(got.kind, IssueKind::seo_trap);
      EXPECT_EQ(got.line, std::optional<std::uint32_t>(c.issues[i].line));
      if (!c.issues[i].message.empty()) {
        EXPECT_EQ(got.message, c.issues[i].message);
      }
      // Every flagged line must also be in the shared set, which is what lets later calls skip it.
      EXPECT_TRUE(reported.contains(c.issues[i].line));
    }
  }
}

TEST(ShadowedRules, ReportedLinesAreSkippedAcrossCalls) {
  // Two groups for one crawler: each alone is clean; merged, the second /p
  // repeats the first.
  const std::vector<Rule> g1 = make_rules({{D, "/p", 2}, {D, "/q", 3}});
  const std::vector<Rule> g2 = make_rules({{D, "/p", 6}, {D, "/q", 7}, {D, "/q", 8}});
  IssueSink sink(english(), IssueKind::seo_trap);
  ReportedLines reported;
  check_shadowed_rules(reported, refs(g1), "", sink);
  check_shadowed_rules(reported, refs(g2), "", sink);
  ASSERT_EQ(sink.issues.size(), 1u);
  EXPECT_EQ(sink.issues[0].line, std::optional<std::uint32_t>(8));

  std::vector<const Rule*> merged = refs(g1);
  for (const Rule* r : refs(g2)) merged.push_back(r);
  // The scope text is appended to every message of this call, as the expected duplicate message
  // shows.
  check_shadowed_rules(reported, merged, " (rules for \"examplebot\" are merged across groups)", sink);
  ASSERT_EQ(sink.issues.size(), 3u);
  EXPECT_EQ(sink.issues[1].line, std::optional<std::uint32_t>(6));
  EXPECT_EQ(sink.issues[1].message,
            "Duplicate: \"Disallow: /p\" repeats line 2 (rules for \"examplebot\" are merged across groups).");
  EXPECT_EQ(sink.issues[2].line, std::optional<std::uint32_t>(7));  // line 8 was reported in its own group
}

// The check exactly as its rule reads: every subject against every rule,
// candidates sorted by precedence. The indexed search must give the same issues.
void naive_shadowed(ReportedLines& reported, std::span<const Rule* const> rules, const std::string& scope,
                    IssueSink& sink) {
  // Builds the quoted form, e.g. "Disallow: /a", that appears in the messages.
  auto label = [](const Rule& r) { return std::string(r.type == RuleType::allow ? "Allow" : "Disallow") + ": " + r.path; };
  for (const Rule* h : rules) {
    // Subjects are rules without '*' that can match some path and have not been reported yet.
    if (matches_no_path(h->path) || h->path.find('*') != std::string::npos || reported.contains(h->line)) continue;
    // For "/a$" the subject matches only s = "/a"; for "/a" it matches every path that begins with
    // s.
    const bool anchored = h->path.back() == '$';
    const std::string s = anchored ? h->path.substr(0, h->path.size() - 1) : h->path;
    std::vector<const Rule*> candidates;
    for (const Rule* c : rules) {
      if (c == h || matches_no_path(c->path)) continue;
      // An anchored candidate such as "/a$" matches "/a" but not "/ab", so it cannot cover an
      // unanchored subject.
      if (!anchored && c->path.back() == '$') continue;
      // An equivalent rule (same type, same canonical pattern) covers only a
      // later one.
      if (c->type == h->type && normalise_path(c->path) == normalise_path(h->path) && c->line > h->line) continue;
      // An unanchored pattern matches by prefix, so a candidate that matches s also matches every
      // path that continues s.
      if (pattern_matches(c->path, s)) candidates.push_back(c);
    }
    if (candidates.empty()) continue;
    const auto outranks = [](const Rule* a, const Rule* b) {
      return rule_outranks(*a, normalise_path(a->path).size(), *b, normalise_path(b->path).size());
    };
    // stable_sort keeps the rules' order among equally ranked candidates, so the earliest of them
    // becomes the winner.
    std::stable_sort(candidates.begin(), candidates.end(), outranks);
    const Rule* w = candidates.front();
    std::string id;
    Level level = Level::info;
    // Same type: identical text is a duplicate; another spelling of a covering pattern, such as
    // "/~a" against "/%7ea", is redundant.
    if (w->type == h->type) {
      id = w->path == h->path ? "seo.duplicate" : "seo.redundant";
      // Any rule of the other type ranked between them that reaches a path
      // below the subject would decide there once the subject is gone.
      const bool taken_over = !anchored && outranks(h, w) &&
                              std::any_of(rules.begin(), rules.end(), [&](const Rule* r) {
                                return r->type != h->type && !matches_no_path(r->path) && outranks(r, w) &&
                                       outranks(h, r) &&
                                       detail::pattern_matches_below(normalise_path(r->path), normalise_path(s));
                              });
      if (taken_over) continue;
    } else {
      // Other type: the subject is overridden only if the winner strictly outranks it; for D "/a"
      // and A "/a", the allow wins the tie, so only the disallow is flagged.
      if (!outranks(w, h)) continue;
      id = "seo.overridden";
      level = Level::warning;
    }
    push_issue(sink, level, h->line, id,
               {{"rule", label(*h)}, {"winner", label(*w)}, {"line", std::to_string(w->line)}, {"scope", scope}});
    // Recording the line makes later calls sharing this set skip it as a subject.
    reported.insert(h->line);
  }
}

// Kind is not compared, since both runs use sinks of the same kind; everything else must match in
// the same order.
void expect_same_issues(const std::vector<Issue>& fast, const std::vector<Issue>& naive) {
  ASSERT_EQ(fast.size(), naive.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].id, naive[i].id);
    EXPECT_EQ(fast[i].level, naive[i].level);
    EXPECT_EQ(fast[i].line, naive[i].line);
    EXPECT_EQ(fast[i].message, naive[i].message);
  }
}

TEST(ShadowedRules, IndexedSearchAgreesWithPairwiseOnRandomSets) {
  struct Shape {
    const char* name;
    std::vector<std::string> atoms;
    int rounds;
    int max_rules;
    int max_atoms;
  };
  // The escape atoms mix full, partial and bare percent escapes, a two-byte UTF-8 letter and a
  // space, so spellings that normalise alike meet often.
  const Shape shapes[] = {
      {"escapes", {"/", "a", "b", "*", "$", "%61", "%2f", "%2F", "~", "%7E", "%", "%4", "\xc3\xa9", " "}, 3000, 13, 4},
      // Many "*" rules sharing the text before their first "*" and the
      // pieces after it, so that rules filed under one piece and one node
      // compete and most pattern tests fail.
      {"wildcards", {"/", "a", "b", "ab", ".p", "*", "*", "$"}, 1500, 40, 7},
  };
  const LocalePtr locale = english();
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::vector<std::string>& atoms = shape.atoms;
    // A fixed seed makes every failing round reproducible from its trace.
    std::mt19937 rng(7);
    for (int round = 0; round < shape.rounds; ++round) {
      std::vector<Rule> rules;
      // n runs from 2 to max_rules; for max_rules 13, rng() % 12 gives 0..11, which plus 2 gives
      // 2..13.
      const int n = 2 + static_cast<int>(rng() % static_cast<unsigned>(shape.max_rules - 1));
      std::uint32_t line = 1;
      for (int i = 0; i < n; ++i) {
        std::string path;
        // Reuse an earlier path now and then, so exact duplicates are common.
        if (!rules.empty() && rng() % 4 == 0) {
          path = rules[rng() % rules.size()].path;
        } else {
          // len runs from 0 to max_atoms, so bare "/" and empty paths also occur.
          const int len = static_cast<int>(rng() % static_cast<unsigned>(shape.max_atoms + 1));
          // One path in three starts without "/", giving rules that match no path or that start
          // with a wildcard.
          if (rng() % 3 != 0) path = "/";
          for (int k = 0; k < len; ++k) path += atoms[rng() % atoms.size()];
        }
        // Lines rise by 1 or 2, so every rule has its own line number.
        line += 1 + rng() % 2;
        rules.push_back(Rule{path, line, rng() % 2 ? RuleType::allow : RuleType::disallow});
      }
      ReportedLines seed;
      // In one round in four, a random line is marked as already reported, and both searches must
      // skip it alike.
      if (rng() % 4 == 0) seed.insert(rules[rng() % rules.size()].line);
      ReportedLines r_fast = seed;
      ReportedLines r_naive = seed;
      IssueSink fast(locale, IssueKind::seo_trap);
      IssueSink naive(locale, IssueKind::seo_trap);
      check_shadowed_rules(r_fast, refs(rules), "", fast);
      naive_shadowed(r_naive, refs(rules), "", naive);
      std::string listing;
      // The listing in the trace is enough to rebuild a failing round by hand.
      for (const Rule& r : rules) listing += std::to_string(r.line) + (r.type == A ? " A " : " D ") + r.path + "\n";
      SCOPED_TRACE(listing);
      expect_same_issues(fast.issues, naive.issues);
      // Both searches must also leave the same set of reported lines.
      ASSERT_EQ(r_fast, r_naive);
    }
  }
}

TEST(ShadowedRules, PatternMatchesBelowAgreesWithTriedPaths) {
  // Every path that continues the prefix with up to five characters of the
  // pattern's own alphabet (and one other) stands for all of them.
  const std::vector<std::string> atoms = {"a", "b", "*", "$"};
  std::mt19937 rng(11);
  for (int round = 0; round < 600; ++round) {
    std::string pattern = "/";
    // Patterns have 0 to 4 atoms after "/" and prefixes have 0 to 3 letters from "ab".
    const int pattern_len = static_cast<int>(rng() % 5);
    for (int k = 0; k < pattern_len; ++k) pattern += atoms[rng() % atoms.size()];
    std::string prefix = "/";
    const int prefix_len = static_cast<int>(rng() % 4);
    for (int k = 0; k < prefix_len; ++k) prefix += "ab"[rng() % 2];
    bool tried = false;
    std::vector<std::string> suffixes = {""};
    // Breadth-first over suffix length; the search stops at the first suffix the pattern matches.
    for (int len = 0; len < 5 && !tried; ++len) {
      std::vector<std::string> longer;
      for (const std::string& s : suffixes) {
        if (pattern_matches(pattern, prefix + s)) tried = true;
        // 'z' stands for any character outside the pattern's alphabet.
        for (char c : std::string("ab$z")) longer.push_back(s + c);
      }
      suffixes = std::move(longer);
    }
    SCOPED_TRACE(pattern + " below " + prefix);
    // The pattern is normalised and the prefix passed as it stands, just as naive_shadowed calls
    // it.
    EXPECT_EQ(detail::pattern_matches_below(normalise_path(pattern), prefix), tried);
  }
}

// Groups of a real file, split the simple way: a run of User-agent lines
// opens a group, Allow and Disallow lines join the open group.
std::vector<Group> read_groups(const std::string& file) {
  std::ifstream in(testing::sample_file(file), std::ios::binary);
  std::vector<Group> groups;
  std::string text;
  bool last_was_agent = false;
  std::uint32_t line = 0;
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r") + 1 - b);
  };
  while (std::getline(in, text)) {
    ++line;
    // Everything from '#' on is a comment; lines with no colon left are ignored and do not end a
    // run of agents.
    text = text.substr(0, text.find('#'));
    const auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(text.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string value = trim(text.substr(colon + 1));
    if (name == "user-agent") {
      // Consecutive User-agent lines share one group; one that follows any other line opens a new
      // group.
      if (!last_was_agent) groups.emplace_back();
      std::string token;
      // The token is "*" for a value starting with '*', else its leading letters, digits, '_' and
      // '-' in lower case, so "Googlebot/2.1" gives "googlebot".
      if (!value.empty() && value[0] == '*') {
        token = "*";
      } else {
        for (unsigned char c : value) {
          if (!std::isalnum(c) && c != '_' && c != '-') break;
          token += static_cast<char>(std::tolower(c));
        }
      }
      groups.back().user_agents.push_back(UserAgent{value, token, line});
      last_was_agent = true;
    } else if ((name == "allow" || name == "disallow") && !groups.empty()) {
      groups.back().rules.push_back(Rule{value, line, name == "allow" ? A : D});
      last_was_agent = false;
    } else {
      // Any other field, such as Sitemap, ends the run of User-agent lines.
      last_was_agent = false;
    }
  }
  return groups;
}

// The calls the lint checks make: each group alone, then every token that
// several groups share, all with one list of reported lines.
template <typename Check>
std::vector<Issue> run_all(const std::vector<Group>& groups, Check check) {
  // One sink and one ReportedLines for every call, so a merged call skips lines already flagged in
  // their own group.
  IssueSink sink(english(), IssueKind::seo_trap);
  ReportedLines reported;
  for (const Group& g : groups) {
    std::vector<const Rule*> rules;
    for (const Rule& r : g.rules) rules.push_back(&r);
    check(reported, rules, std::string(), sink);
  }
  std::vector<std::string> tokens;
  for (const Group& g : groups) {
    for (const UserAgent& ua : g.user_agents) {
      // Tokens are kept once each, in order of first appearance; empty tokens are left out.
      if (!ua.token.empty() && std::find(tokens.begin(), tokens.end(), ua.token) == tokens.end()) tokens.push_back(ua.token);
    }
  }
  for (const std::string& token : tokens) {
    const std::vector<const Group*> named = groups_naming_token(groups, token);
    // A token named by a single group has no merged call, since its rules were already checked
    // with that group.
    if (named.size() < 2) continue;
    std::vector<const Rule*> rules;
    for (const Group* g : named) {
      for (const Rule& r : g->rules) rules.push_back(&r);
    }
    check(reported, rules, " (rules for \"" + token + "\" are merged across groups)", sink);
  }
  // The issues are moved out; the sink is not used again.
  return std::move(sink.issues);
}

TEST(ShadowedRules, IndexedSearchAgreesWithPairwiseOnRealFiles) {
  for (const char* file : {"www.next.co.uk", "www.proprofs.com", "www.panasonic.com", "www.livingsocial.com",
                           "github.com", "www.etsy.com", "www.linkedin.com"}) {
    SCOPED_TRACE(file);
    const std::vector<Group> groups = read_groups(file);
    ASSERT_FALSE(groups.empty());
    // Both runs go through run_all with the same groups, so any difference comes from the two
    // searches alone.
    const std::vector<Issue> fast = run_all(groups, [](ReportedLines& r, std::span<const Rule* const> rules,
                                                       std::string scope, IssueSink& sink) {
      check_shadowed_rules(r, rules, std::move(scope), sink);
    });
    const std::vector<Issue> naive = run_all(groups, [](ReportedLines& r, std::span<const Rule* const> rules,
                                                        std::string scope, IssueSink& sink) {
      naive_shadowed(r, rules, scope, sink);
    });
    expect_same_issues(fast, naive);
  }
}

}  // namespace
}  // namespace korvex
