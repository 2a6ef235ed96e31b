/*
 * Tests how user-agent tokens select robots.txt groups, how the selected groups' rules are
 * collected and summarised into a verdict, and how an address or path is reduced to the path a
 * crawler requests. make_groups gives every token and rule the next line number across the
 * document. summary_of chains select_groups, collect_rules and access_summary, passing the
 * collected rules both as the full set and as the set in effect. One test passes a smaller
 * in-effect set to show which summary fields read which set, and the last test checks exact-key
 * matching for query items.
 */
#include "matcher/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matcher/path_match.h"

namespace korvex {
namespace {

// A small document builder: each group is its user-agent tokens and rules.
struct G {
  std::vector<std::string> tokens;
  std::vector<std::pair<RuleType, std::string>> rules;
  // Copied unchanged into the built group.
  std::optional<double> crawl_delay = std::nullopt;
};

std::vector<Group> make_groups(const std::vector<G>& spec) {
  std::vector<Group> groups;
  std::uint32_t line = 1;
  for (const G& g : spec) {
    Group group;
    group.start_line = line;
    for (const std::string& t : g.tokens) group.user_agents.push_back(UserAgent{t, t, line++});
    for (const auto& [type, path] : g.rules) group.rules.push_back(Rule{path, line++, type});
    group.end_line = line - 1;
    group.crawl_delay = g.crawl_delay;
    groups.push_back(std::move(group));
  }
  return groups;
}

// Shorthands that keep the rule tables readable.
const auto A = RuleType::allow;
const auto D = RuleType::disallow;

// The summary with every collected rule taken as in effect.
AccessSummary summary_of(const std::vector<Group>& groups, const std::vector<std::string>& tokens) {
  GroupSelection selection = select_groups(groups, tokens);
  const std::vector<const Rule*> rules = collect_rules(selection);
  // The same vector serves as collected rules and rules in effect, so every rule counts toward the
  // verdict.
  return access_summary(std::move(selection), rules, rules);
}

// Matching ignores case, and the first token that any group names wins even when a star group
// exists. For example, "Googlebot-Image" names nothing, so "Googlebot" selects group 0. "GPTBot"
// selects only "gptbot", not "gptbot-extra". The upper-case UTF-8 token selects the group written
// in lower case.
TEST(SelectGroups, TokenRules) {
  struct Case {
    std::string name;
    std::vector<G> groups;
    std::vector<std::string> tokens;
    std::vector<int> selected;  // group indices
    std::optional<std::string> token;
    bool specific;
  };
  const Case cases[] = {
      {"first token that any group names wins",
       {{{"googlebot"}, {}}, {{"*"}, {}}}, {"Googlebot-Image", "Googlebot"}, {0}, "googlebot", true},
      {"product token of a versioned value", {{{"gptbot"}, {}}, {{"gptbot-extra"}, {}}}, {"GPTBot"}, {0}, "gptbot", true},
      {"token with a dot never selects", {{{"bingbot"}, {}}, {{"*"}, {}}}, {"bing.bot"}, {1}, "*", false},
      {"groups for one token are merged", {{{"a"}, {}}, {{"*"}, {}}, {{"b", "a"}, {}}}, {"A"}, {0, 2}, "a", true},
      {"a group naming the token twice counts once", {{{"a", "b", "a"}, {}}, {{"a"}, {}}}, {"a"}, {0, 1}, "a", true},
      {"later tokens decide when earlier ones name nothing", {{{"b"}, {}}, {{"*"}, {}}}, {"x", "y", "B"}, {0}, "b", true},
      {"empty token list takes the star groups", {{{"a"}, {}}, {{"*"}, {}}, {{"*"}, {}}}, {}, {1, 2}, "*", false},
      {"group naming both serves both", {{{"a", "*"}, {}}}, {"zbot"}, {0}, "*", false},
      {"nothing applies", {{{"a"}, {}}}, {"b"}, {}, std::nullopt, false},
      {"unicode lower-casing of the token", {{{"\xc3\xa9t\xc3\xa9"}, {}}}, {"\xc3\x89T\xc3\x89"}, {0}, "\xc3\xa9t\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Group> groups = make_groups(c.groups);
    const GroupSelection sel = select_groups(groups, c.tokens);
    std::vector<const Group*> expected;
    // Expected groups are pointers into the same vector, so selection is compared by identity, not
    // by content.
    for (int i : c.selected) expected.push_back(&groups[i]);
    EXPECT_EQ(sel.groups, expected);
    EXPECT_EQ(sel.token, c.token);
    EXPECT_EQ(sel.specific, c.specific);
  }
}

// Unlike select_groups, no case folding is applied here: "a" names only group 0, and "A" is left
// out.
TEST(GroupsNamingToken, ExactBytes) {
  const std::vector<Group> groups = make_groups({{{"a"}, {}}, {{"A"}, {}}, {{""}, {}}});
  EXPECT_EQ(groups_naming_token(groups, "a"), std::vector<const Group*>{&groups[0]});
  // The empty product token of an invalid value is named by the empty token.
  EXPECT_EQ(groups_naming_token(groups, ""), std::vector<const Group*>{&groups[2]});
}

// Token "a" names groups 0 and 2, so the star group is skipped. Their rules are kept in file
// order, with both empty-path rules dropped, leaving "/1" and "/2".
TEST(CollectRules, MergedInFileOrderWithoutEmptyPaths) {
  const std::vector<Group> groups =
      make_groups({{{"a"}, {{D, "/1"}, {A, ""}}}, {{"*"}, {{D, "/x"}}}, {{"a"}, {{D, ""}, {A, "/2"}}}});
  const std::vector<const Rule*> rules = collect_rules(select_groups(groups, std::vector<std::string>{"a"}));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], &groups[0].rules[0]);
  EXPECT_EQ(rules[1], &groups[2].rules[1]);
}

// A Disallow matching every path gives "blocked" unless an Allow is collected, which makes the
// verdict "partial". A Disallow of only "/$" gives "partial" too. With no collected Disallow the
// verdict is "open". root_allowed is decided separately: with D "/" and A "/$", the Allow wins at
// "/".
TEST(AccessSummary, Verdicts) {
  struct Case {
    std::string name;
    std::vector<std::pair<RuleType, std::string>> rules;
    Verdict verdict;
    bool root_allowed;
  };
  const Case cases[] = {
      {"disallow root", {{D, "/"}}, Verdict::blocked, false},
      {"disallow star", {{D, "/*"}}, Verdict::blocked, false},
      {"disallow stars", {{D, "/**"}}, Verdict::blocked, false},
      // Every pattern that matches every path is a full block, with or
      // without its leading "/".
      {"disallow bare star", {{D, "*"}}, Verdict::blocked, false},
      {"disallow bare stars", {{D, "**"}}, Verdict::blocked, false},
      {"disallow star to the end", {{D, "*$"}}, Verdict::blocked, false},
      {"disallow slash star to the end", {{D, "/*$"}}, Verdict::blocked, false},
      {"bare star beside an allow", {{D, "*"}, {A, "/public"}}, Verdict::partial, false},
      {"any allow makes it partial", {{D, "/"}, {A, "/public"}}, Verdict::partial, false},
      {"empty allow is not collected", {{D, "/"}, {A, ""}}, Verdict::blocked, false},
      {"verdict ignores root decision", {{D, "/"}, {A, "/$"}}, Verdict::partial, true},
      {"anchored root only", {{D, "/$"}}, Verdict::partial, false},
      {"one private path", {{D, "/private"}}, Verdict::partial, true},
      {"allow only", {{A, "/"}}, Verdict::open, true},
      {"empty disallow", {{D, ""}}, Verdict::open, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One star group holding the case's rules, selected by the empty token list.
    const std::vector<Group> groups = make_groups({{{"*"}, c.rules}});
    const AccessSummary s = summary_of(groups, {});
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.root_allowed, c.root_allowed);
    EXPECT_EQ(s.token, std::optional<std::string>("*"));
    EXPECT_FALSE(s.specific);
  }
}

// The three "bot" groups are merged and the empty Disallow is dropped, giving 1 Allow ("/b") and 2
// Disallows ("/a", "/c"). Of the selected delays 2.5 and 9.0 the summary reports 2.5, and the star
// group's 5.0 is never read because that group is not selected.
TEST(AccessSummary, CountsDelayAndNoGroup) {
  const std::vector<Group> groups = make_groups({{{"bot"}, {{D, "/a"}, {A, "/b"}, {D, ""}}},
                                                 {{"*"}, {{D, "/"}}, 5.0},
                                                 {{"bot"}, {{D, "/c"}}, 2.5},
                                                 {{"bot"}, {}, 9.0}});
  const std::vector<std::string> tokens{"Bot"};
  const AccessSummary s = summary_of(groups, tokens);
  EXPECT_EQ(s.allow_rules, 1u);
  EXPECT_EQ(s.disallow_rules, 2u);
  EXPECT_EQ(s.crawl_delay, std::optional<double>(2.5));
  EXPECT_EQ(s.token, std::optional<std::string>("bot"));
  EXPECT_TRUE(s.specific);
  EXPECT_EQ(s.verdict, Verdict::partial);

  // No group names the token and there is no star group. The summary falls back to open, with root
  // allowed, no token, no counts and no delay.
  const std::vector<Group> none = make_groups({{{"other"}, {{D, "/"}}}});
  const AccessSummary n = summary_of(none, tokens);
  EXPECT_EQ(n.verdict, Verdict::open);
  EXPECT_TRUE(n.root_allowed);
  EXPECT_FALSE(n.token.has_value());
  EXPECT_FALSE(n.specific);
  EXPECT_EQ(n.allow_rules + n.disallow_rules, 0u);
  EXPECT_FALSE(n.crawl_delay.has_value());
}

// The verdict reads only the rules in effect; the counts and the decision
// for "/" read every collected rule.
TEST(AccessSummary, VerdictReadsOnlyTheRulesInEffect) {
  struct Case {
    std::string name;
    std::vector<std::pair<RuleType, std::string>> rules;
    std::vector<std::size_t> in_effect;  // positions in the collected rules
    Verdict verdict;
    bool needs_dead_rules;
  };
  // verdict_needs_dead_rules is true only in the three cases mixing a Disallow with an Allow that
  // can match a path. An Allow of "public", lacking a leading "/" or "*", matches nothing, so the
  // verdict stays blocked.
  const Case cases[] = {
      {"a Disallow not in effect", {{A, "/"}, {D, "/"}}, {0}, Verdict::open, true},
      {"an Allow not in effect", {{D, "/*"}, {A, "/"}}, {0}, Verdict::blocked, true},
      {"both in effect", {{D, "/"}, {A, "/public"}}, {0, 1}, Verdict::partial, true},
      {"a rule matching no path never counts", {{D, "/"}, {A, "public"}}, {0, 1}, Verdict::blocked, false},
      {"Disallow rules alone", {{D, "/"}, {D, "/x"}}, {0, 1}, Verdict::blocked, false},
      {"Allow rules alone", {{A, "/"}, {A, "/x"}}, {0, 1}, Verdict::open, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Group> groups = make_groups({{{"*"}, c.rules}});
    GroupSelection selection = select_groups(groups, {});
    const std::vector<const Rule*> rules = collect_rules(selection);
    std::vector<const Rule*> in_effect;
    for (std::size_t i : c.in_effect) in_effect.push_back(rules[i]);
    EXPECT_EQ(verdict_needs_dead_rules(rules), c.needs_dead_rules);
    const AccessSummary s = access_summary(std::move(selection), rules, in_effect);
    EXPECT_EQ(s.verdict, c.verdict);
    // The counts cover every collected rule, not just the rules in effect.
    EXPECT_EQ(s.allow_rules + s.disallow_rules, c.rules.size());
    // root_allowed must equal best_rule over all collected rules at "/", whatever subset is in
    // effect.
    EXPECT_EQ(s.root_allowed, best_rule(rules, "/").allowed);
  }
}

TEST(AccessPath, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"page", "/page"},
      {"  /a?b=1  ", "/a?b=1"},
      {"https://example.com/x?y=1#frag", "/x?y=1"},
      {"https://example.com", "/"},
      {"ftp://example.com/f", "/f"},
      {"foo://host", "/"},
      {"foo://host?q=1", "/?q=1"},
      {"mailto:x", "/mailto:x"},
      {"http://", "/http://"},
      {"/r?u=ab://x", "/r?u=ab://x"},
      {"1ab://x", "/1ab://x"},
      // A fragment is never requested, whether the text is an address or a path.
      {"/page#top", "/page"},
      {"page#top", "/page"},
      {"/a?b=1#c", "/a?b=1"},
      {"#top", "/"},
      {"  /p#  ", "/p"},
      {"http://e.com/page#top", "/page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(access_path(c.in), c.out);
  }
}

// An item is removed only when its key, the text before "=" or the whole item, equals a name
// exactly, case included. The value is never compared, and each removed key is appended to
// removed, which gives "sid" twice.
TEST(KeepQueryItem, NamesAreExactKeys) {
  const CleanParamNames names{"sid"};
  std::vector<std::string> removed;
  EXPECT_FALSE(keep_query_item(names, removed, "sid=1"));
  EXPECT_FALSE(keep_query_item(names, removed, "sid"));
  EXPECT_TRUE(keep_query_item(names, removed, "SID=1"));
  EXPECT_TRUE(keep_query_item(names, removed, "sidx=1"));
  EXPECT_TRUE(keep_query_item(names, removed, "x=sid"));
  EXPECT_EQ(removed, (std::vector<std::string>{"sid", "sid"}));
}

}  // namespace
}  // namespace korvex
