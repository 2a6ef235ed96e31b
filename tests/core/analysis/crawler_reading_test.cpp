// What crawlers obey of a file, through the whole engine: the groups the
// parser forms, the verdict the report gives Googlebot and the answer of
// check_access, for the lines crawlers read differently from how they look.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "analysis/queries.h"

namespace korvex {
namespace {

Analysis analysed(const std::string& text) {
  Options options;
  options.now = "2026-12-14T00:00:00.000Z";
  auto analysis = analyse(text, options);
  EXPECT_TRUE(analysis) << analysis.error();
  return std::move(*analysis);
}

AccessCheckResult googlebot(const Analysis& a, std::string_view path) {
  static const std::vector<std::string> tokens = {"Googlebot"};
  return check_access(a.document, tokens, path);
}

Verdict googlebot_verdict(const Analysis& a) {
  for (const CrawlerResult& crawler : a.report.crawlers) {
    if (crawler.name == "Googlebot") return crawler.verdict;
  }
  ADD_FAILURE() << "no Googlebot in the catalogue";
  return Verdict::open;
}

std::vector<std::uint32_t> lines_of(const Analysis& a, std::string_view id) {
  std::vector<std::uint32_t> out;
  for (const Issue& issue : a.document.issues) {
    if (issue.id == id) out.push_back(issue.line.value_or(0));
  }
  return out;
}

bool has(const Analysis& a, std::string_view id) { return !lines_of(a, id).empty(); }

TEST(CrawlerReading, OnlyAStarAloneOrBeforeWhiteSpaceIsTheCatchAllGroup) {
  struct Case {
    const char* value;
    const char* token;
    bool invalid;  // "parser.invalidToken"
  };
  const Case cases[] = {
      {"*", "*", false},         {"* any text", "*", false}, {"*\tany text", "*", false},
      {"*\fany text", "*", false}, {"*\vany text", "*", false}, {"*\xC2\xA0" "any text", "", true},
      {"*bot", "", true},        {"**", "", true},           {"*MJ12bot*", "", true},
      {"*Yeti*", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A "*" group keeps /private/ away; the second group decides the rest.
    const Analysis a = analysed(std::string("User-agent: *\nDisallow: /private/\n\nUser-agent: ") + c.value +
                                "\nDisallow: /\n");
    ASSERT_EQ(a.document.groups.size(), 2u);
    EXPECT_EQ(a.document.groups[1].user_agents[0].token, c.token);
    EXPECT_EQ(has(a, "parser.invalidToken"), c.invalid);
    const bool star = std::string_view(c.token) == "*";
    EXPECT_EQ(has(a, "parser.starBlocksAll"), star);
    EXPECT_EQ(googlebot(a, "/page").allowed, !star);
    EXPECT_FALSE(googlebot(a, "/private/x").allowed);
    EXPECT_EQ(googlebot_verdict(a), star ? Verdict::blocked : Verdict::partial);
  }
}

// How a directive name is written on one line of a fixture.
struct NameForm {
  const char* name;
  std::string (*write)(std::string name, std::string value);
  bool read;            // crawlers read a User-agent, Allow or Disallow line written so
  bool read_others;     // crawlers read another directive's line written so
  const char* finding;  // the finding the line keeps
};

std::string insert_after(std::string name, std::size_t at, std::string_view text) {
  name.insert(at, text);
  return name;
}

// The first "a" or "A" made its Cyrillic look-alike.
std::string cyrillic_a(std::string name) {
  const std::size_t a = name.find_first_of("aA");
  name.replace(a, 1, name[a] == 'a' ? "\xD0\xB0" : "\xD0\x90");
  return name;
}

const NameForm kNameForms[] = {
    {"junk before", [](std::string n, std::string v) { return "- " + n + ": " + v; }, false, false,
     "parser.junkBeforeField"},
    {"no-break space before", [](std::string n, std::string v) { return "\xC2\xA0" + n + ": " + v; }, false, false,
     "parser.junkBeforeField"},
    {"ideographic space before", [](std::string n, std::string v) { return " \xE3\x80\x80" + n + ": " + v; }, false,
     false, "parser.junkBeforeField"},
    {"form feed before", [](std::string n, std::string v) { return "\f" + n + ": " + v; }, true, true, nullptr},
    {"invisible before", [](std::string n, std::string v) { return "\xE2\x80\x8B" + n + ": " + v; }, false, false,
     "parser.invisibleChar"},
    {"invisible inside", [](std::string n, std::string v) { return insert_after(n, 3, "\xE2\x80\x8B") + ": " + v; },
     false, false, "parser.invisibleChar"},
    {"look-alike letter", [](std::string n, std::string v) { return cyrillic_a(n) + ": " + v; }, false, false,
     "parser.homoglyph"},
    {"double-encoded byte-order mark", [](std::string n, std::string v) { return "\xC3\xAF\xC2\xBB\xC2\xBF" + n + ": " + v; },
     false, false, "parser.junkBeforeField"},
    {"invisible after the name", [](std::string n, std::string v) { return n + "\xE2\x80\x8B: " + v; }, true, true,
     "parser.invisibleChar"},
    {"full-width colon and a space", [](std::string n, std::string v) { return n + "\xEF\xBC\x9A " + v; }, true, true,
     "parser.fullwidthColon"},
    {"full-width colon alone", [](std::string n, std::string v) { return n + "\xEF\xBC\x9A" + v; }, false, false,
     "parser.fullwidthColon"},
    {"full-width colon, a space and two words", [](std::string n, std::string v) { return n + "\xEF\xBC\x9A " + v + " x"; },
     false, false, "parser.fullwidthColon"},
    // A letter added: crawlers take no such spelling of the lines access
    // rests on; the other directives keep the parser's reading.
    {"misspelling", [](std::string n, std::string v) { return insert_after(n, 2, "x") + ": " + v; }, false, true,
     "parser.misspelling"},
    {"a suffix after the name", [](std::string n, std::string v) { return n + "s: " + v; }, true, true,
     "parser.misspelling"},
};

// A fixture around one line of a directive, and what Googlebot meets when
// crawlers read that line and when they skip it.
struct Fixture {
  const char* directive;
  bool access;  // a User-agent, Allow or Disallow line
  const char* value;
  std::string before;
  std::string after;
  LineKind kind;
  const char* path;
  // When read / when skipped: groups, whether the path is allowed, the crawl
  // delay and Googlebot's verdict.
  std::size_t groups[2];
  bool allowed[2];
  std::optional<double> delay[2];
  Verdict verdict[2];
};

const Fixture kFixtures[] = {
    // A User-agent line crawlers skip starts no group: the Disallow after it
    // stands before any group.
    {"User-agent", true, "Googlebot", "", "\nDisallow: /\n", LineKind::user_agent, "/", {1, 0}, {false, true},
     {std::nullopt, std::nullopt}, {Verdict::blocked, Verdict::open}},
    {"Allow", true, "/pub", "User-agent: Googlebot\nDisallow: /\n", "\n", LineKind::rule, "/pub/a", {1, 1}, {true, false},
     {std::nullopt, std::nullopt}, {Verdict::partial, Verdict::blocked}},
    // A Disallow line crawlers skip does not end the run of User-agent lines.
    {"Disallow", true, "/", "User-agent: Googlebot\n", "\nUser-agent: Bingbot\nDisallow: /x\n", LineKind::rule, "/",
     {2, 1}, {false, true}, {std::nullopt, std::nullopt}, {Verdict::blocked, Verdict::partial}},
    {"Crawl-delay", false, "5", "User-agent: Googlebot\n", "\nCrawl-delay: 7\nDisallow: /x\n", LineKind::crawl_delay, "/x",
     {1, 1}, {false, false}, {5.0, 7.0}, {Verdict::partial, Verdict::partial}},
};

TEST(CrawlerReading, LinesWhoseNameCrawlersCannotReadAreSkippedButKeepTheirFindings) {
  for (const Fixture& f : kFixtures) {
    for (const NameForm& form : kNameForms) {
      const std::string line = form.write(f.directive, f.value);
      SCOPED_TRACE(std::string(f.directive) + ", " + form.name + ": " + line);
      const Analysis a = analysed(f.before + line + f.after);
      const int i = (f.access ? form.read : form.read_others) ? 0 : 1;
      EXPECT_EQ(a.document.groups.size(), f.groups[i]);
      const AccessCheckResult access = googlebot(a, f.path);
      EXPECT_EQ(access.allowed, f.allowed[i]);
      EXPECT_EQ(access.crawl_delay, f.delay[i]);
      EXPECT_EQ(googlebot_verdict(a), f.verdict[i]);

      // The line keeps its place and its finding.
      const auto n = static_cast<std::uint32_t>(std::count(f.before.begin(), f.before.end(), '\n') + 1);
      EXPECT_EQ(a.document.lines[n - 1].kind, f.kind);
      if (form.finding != nullptr) {
        EXPECT_EQ(lines_of(a, form.finding), std::vector<std::uint32_t>{n});
      }
      // A line crawlers skip says so on its line with a warning or an error.
      if (i == 1) {
        EXPECT_TRUE(std::any_of(a.document.issues.begin(), a.document.issues.end(), [&](const Issue& issue) {
          return issue.line == n && issue.level != Level::info;
        }));
      }
    }
  }
}

TEST(CrawlerReading, AMisspellingSaysWhetherCrawlersReadIt) {
  struct Case {
    const char* line;
    bool read;
    const char* message;
  };
  const Case cases[] = {
      {"Diasllow: /x", true,
       "\"diasllow\" is read as \"disallow\". Google tolerates the misspelling; other crawlers may not."},
      {"Disallowed: /x", true,
       "\"disallowed\" is read as \"disallow\". Google tolerates the misspelling; other crawlers may not."},
      {"Dixsallow: /x", false,
       "\"dixsallow\" is not read as \"disallow\" by crawlers, so the line is ignored; write \"Disallow\"."},
      {"User -agent: Bingbot", false,
       "\"user -agent\" is not read as \"user-agent\" by crawlers, so the line is ignored; write \"User-agent\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A Disallow read there ends the run of User-agent lines; a User-agent
    // read there starts a group of its own.
    const Analysis a = analysed(std::string("User-agent: Googlebot\n") + c.line + "\nUser-agent: Bingbot\nDisallow: /\n");
    const Issue* found = nullptr;
    for (const Issue& issue : a.document.issues) {
      if (issue.id == "parser.misspelling") found = &issue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->line, 2u);
    EXPECT_EQ(found->level, c.read ? Level::info : Level::warning);
    EXPECT_EQ(found->message, c.message);
    EXPECT_EQ(googlebot(a, "/").allowed, c.read);
  }
}

TEST(CrawlerReading, ByteOrderMarksReadAsCrawlersReadThem) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t groups;
    std::size_t rules;  // of the first group
    bool allowed;       // Googlebot, /AnyValue
  };
  const Case cases[] = {
      {"a mark at the start is removed", "\xEF\xBB\xBFUser-Agent: *\nDisallow: /AnyValue\n", 1, 1, false},
      {"a second mark is read before the name", "\xEF\xBB\xBF\xEF\xBB\xBFUser-Agent: *\nDisallow: /AnyValue\n", 0, 0,
       true},
      {"a broken mark is junk before the name", "\xEF\x11\xBFUser-Agent: *\nDisallow: /AnyValue\n", 0, 0, true},
      {"a mark inside the file", "User-Agent: *\n\xEF\xBB\xBF" "Disallow: /AnyValue\n", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysis a = analysed(c.text);
    ASSERT_EQ(a.document.groups.size(), c.groups);
    if (c.groups > 0) {
      EXPECT_EQ(a.document.groups[0].rules.size(), c.rules);
    }
    EXPECT_EQ(googlebot(a, "/AnyValue").allowed, c.allowed);
  }
}

TEST(CrawlerReading, SkippedRulesStillNameTheirPathsToTheSecurityExposure) {
  const Analysis a = analysed("User-agent: *\n\xE2\x80\x8B" "Disallow: /admin/\nDisallow: /x\n");
  EXPECT_TRUE(googlebot(a, "/admin/").allowed);
  ASSERT_EQ(a.document.skipped_rules.size(), 1u);
  ASSERT_EQ(a.report.security.size(), 1u);
  EXPECT_EQ(a.report.security[0].path, "/admin/");
  EXPECT_EQ(a.report.security[0].line, 2u);
  EXPECT_EQ(a.report.security[0].user_agents, std::vector<std::string>{"*"});
  // Only what crawlers obey is in the rule table.
  ASSERT_EQ(a.report.rules.size(), 1u);
  EXPECT_EQ(a.report.rules[0].path, "/x");
}

TEST(CrawlerReading, CrawlDelayBelongsToItsGroupWithoutEndingTheRun) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t groups;
    bool allowed;  // Googlebot, "/"
    std::optional<double> delay;
    std::vector<std::uint32_t> duplicate;  // lines of "parser.crawlDelayDuplicate"
  };
  const Case cases[] = {
      {"between agents", "User-agent: Googlebot\nCrawl-delay: 5\n\nUser-agent: Bingbot\nDisallow: /\n", 1, false, 5.0,
       {}},
      {"after a rule", "User-agent: Googlebot\nDisallow: /x\nCrawl-delay: 5\nUser-agent: Bingbot\nDisallow: /\n", 2,
       true, 5.0, {}},
      {"before any agent", "Crawl-delay: 5\nUser-agent: Googlebot\nDisallow: /\n", 1, false, std::nullopt, {}},
      {"one per agent", "User-agent: Bingbot\nCrawl-delay: 5\nUser-agent: Googlebot\nCrawl-delay: 9\nDisallow: /\n",
       1, false, 5.0, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysis a = analysed(c.text);
    EXPECT_EQ(a.document.groups.size(), c.groups);
    const AccessCheckResult access = googlebot(a, "/");
    EXPECT_EQ(access.allowed, c.allowed);
    EXPECT_EQ(access.crawl_delay, c.delay);
    EXPECT_EQ(lines_of(a, "parser.crawlDelayDuplicate"), c.duplicate);
    EXPECT_EQ(googlebot_verdict(a), c.allowed ? Verdict::partial : Verdict::blocked);
  }
}

TEST(CrawlerReading, OnlyAsciiWhiteSpaceSurroundsAValue) {
  struct Case {
    const char* name;
    const char* end;   // written after each value
    const char* kept;  // what of it the value keeps
  };
  const Case cases[] = {
      {"space", " ", ""},
      {"tab", "\t", ""},
      {"form feed", "\f", ""},
      {"vertical tab", "\v", ""},
      {"no-break space, then a form feed", "\xC2\xA0\f", "\xC2\xA0"},
      {"en space", "\xE2\x80\x82", "\xE2\x80\x82"},
      {"no-break space", "\xC2\xA0", "\xC2\xA0"},
      {"en space, then a space and a tab", "\xE2\x80\x82 \t", "\xE2\x80\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analysis a = analysed(std::string("User-agent: Googlebot") + c.end + "\nDisallow: /members" + c.end +
                                "\nAllow: /pub" + c.end + "\n");
    ASSERT_EQ(a.document.groups.size(), 1u);
    const Group& group = a.document.groups[0];
    const std::string kept = c.kept;
    EXPECT_EQ(group.user_agents[0].value, "Googlebot" + kept);
    EXPECT_EQ(group.user_agents[0].token, "googlebot");
    ASSERT_EQ(group.rules.size(), 2u);
    EXPECT_EQ(group.rules[0].path, "/members" + kept);
    EXPECT_EQ(group.rules[1].path, "/pub" + kept);
    EXPECT_EQ(a.document.lines[1].value, "/members" + kept);
    // A space character outside ASCII is part of the path, so the
    // rule no longer matches the path without it.
    EXPECT_EQ(googlebot(a, "/members").allowed, !kept.empty());
    EXPECT_EQ(googlebot(a, "/members" + kept + "/a").allowed, false);
    EXPECT_EQ(has(a, "parser.nonAsciiPath"), !kept.empty());
    EXPECT_EQ(has(a, "parser.tokenTail"), !kept.empty());
  }
}

// Paths to hold a rule's reach against: the root, a page, a directory, a
// query, and one path each for the patterns of the tables below.
const char* const kSamplePaths[] = {"/",      "/a",      "/a/",    "/a/b",   "/index.html", "/?x",  "/b",
                                    "/public/x", "/x.php?q=1", "/$",   "//x",    "/a b",        "/robots.txt?x"};

// What check_access answers Googlebot on every sample path, as a verdict:
// blocked when it refuses them all, open when it allows them all.
Verdict verdict_of_answers(const Analysis& a) {
  bool any_allowed = false;
  bool any_refused = false;
  for (const char* path : kSamplePaths) {
    (googlebot(a, path).allowed ? any_allowed : any_refused) = true;
  }
  if (!any_allowed) return Verdict::blocked;
  return any_refused ? Verdict::partial : Verdict::open;
}

TEST(CrawlerReading, FullBlockAndNoMatchAreDecidedAsTheMatcherAnswers) {
  enum Reach { every, none, some };
  struct Case {
    const char* pattern;
    Reach reach;
  };
  const Case cases[] = {
      {"/", every},     {"/*", every},     {"*", every},      {"**", every},     {"*$", every},
      {"/*$", every},   {"/**$", every},   {"*/", every},     {"*/*", every},    {"**/*", every},
      {"*/*$", every},  {"?x", none},      {"$", none},       {"b", none},       {"%2F", none},
      {"https://example.com/", none},      {"\xC2\xA0/", none},                  {"/$", some},
      {"*/$", some},    {"//", some},      {"/*/", some},     {"/a", some},      {"/*a", some},
      {"*$$", some},    {"/$*", some},     {"/**/", some},    {"*.php", some},   {"/a b", some},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(blocks_everything(c.pattern), c.reach == every);
    EXPECT_EQ(matches_no_path(c.pattern), c.reach == none);
    const Analysis a = analysed(std::string("User-agent: *\nDisallow: ") + c.pattern + "\n");
    ASSERT_EQ(a.document.groups.at(0).rules.size(), 1u);
    EXPECT_EQ(verdict_of_answers(a), c.reach == every ? Verdict::blocked : c.reach == none ? Verdict::open
                                                                                           : Verdict::partial);
  }
}

TEST(CrawlerReading, VerdictsFollowWhatTheRulesCanMatch) {
  struct Case {
    const char* rules;
    Verdict verdict;
    std::uint64_t disallow_rules;  // as written, whatever they can match
  };
  const Case cases[] = {
      {"Disallow: ?x\n", Verdict::open, 1},
      {"Disallow: $\n", Verdict::open, 1},
      {"Disallow: b\n", Verdict::open, 1},
      {"Disallow: */\n", Verdict::blocked, 1},
      {"Disallow: */*\n", Verdict::blocked, 1},
      {"Disallow: **/*\n", Verdict::blocked, 1},
      // An Allow that can match nothing leaves a full block whole.
      {"Disallow: /\nAllow: ?x\n", Verdict::blocked, 1},
      {"Disallow: */\nAllow: /public\n", Verdict::partial, 1},
      {"Disallow: b\nDisallow: /public\n", Verdict::partial, 2},
      {"Disallow: */$\n", Verdict::partial, 1},
      // Guards: the full blocks of old and a rule that matches only the root.
      {"Disallow: /*$\n", Verdict::blocked, 1},
      {"Disallow: /\n", Verdict::blocked, 1},
      {"Disallow: /$\n", Verdict::partial, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    const Analysis a = analysed(std::string("User-agent: *\n") + c.rules);
    EXPECT_EQ(verdict_of_answers(a), c.verdict);
    EXPECT_EQ(googlebot_verdict(a), c.verdict);
    const DefaultPolicy& policy = a.report.summary.default_policy;
    EXPECT_EQ(policy.verdict, c.verdict);
    EXPECT_EQ(policy.disallow_rules, c.disallow_rules);
    const bool blocked = c.verdict == Verdict::blocked;
    // The AI card counts the same verdicts; the "*"-group warning and the
    // self-block check see the same full blocks.
    EXPECT_EQ(a.report.summary.ai_training.blocked, blocked ? a.report.summary.ai_training.total : 0u);
    EXPECT_EQ(a.report.ai_status.callout.state, blocked ? "ok" : "info");
    EXPECT_EQ(has(a, "parser.starBlocksAll"), blocked);
    EXPECT_FALSE(std::any_of(a.report.issues.begin(), a.report.issues.end(),
                             [](const Issue& i) { return i.id == "seo.selfBlock"; }));
  }
}

}  // namespace
}  // namespace korvex
