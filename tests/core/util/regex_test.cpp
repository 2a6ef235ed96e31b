#include "util/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvex {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans spans(const std::vector<RegexMatch>& matches) {
  Spans out;
  for (const RegexMatch& m : matches) out.emplace_back(m.start(), m.end());
  return out;
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"^\\w+$", "caf\u00E9", true},           // \w covers letters beyond ASCII
      {"^\\w+$", "\u0444\u0430\u0439\u043B", true},
      {"^\\d$", "\u0663", true},               // Arabic-Indic digit three
      {"^\\s$", "\u3000", true},
      {"^\\s$", "\u200B", false},
      {"\\bwiki\\b", "\u00E9wiki", false},     // é is a word character, so no boundary
      {"^.$", "\U0001F600", true},             // one dot, one character
      {"(?i)^\u00C9COLE$", "\u00E9cole", true},
      {"(?i)^\u03A3$", "\u03C2", true},        // final sigma folds with capital sigma
      {"^/admin$", "/admin\n", false},         // "$" is the very end of the subject
      {"(?m)^b$", "a\nb\nc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    const Result<Regex> re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(re->is_match(c.subject), c.matches);
  }

  const Regex caseless = Regex::must("stra\u00DFe \u00D6l", {.caseless = true});
  EXPECT_TRUE(caseless.is_match("STRA\u1E9EE \u00F6L"));
}

TEST(Regex, OptionsAnchoredAndJit) {
  const Regex anchored = Regex::must("b+", {.anchored = true});
  EXPECT_FALSE(anchored.find("abb").has_value());
  ASSERT_TRUE(anchored.find("abb", 1).has_value());
  EXPECT_EQ(anchored.find("abb", 1)->end(), 3u);

  // The JIT gives the same answers as the interpreter.
  const char* patterns[] = {"(\\w+)@(\\w+)\\.com", "x*", "(?i)\u00E9t\u00E9", "(a|b)*c"};
  const char* subjects[] = {"mail: bob@example.com, eve@test.com", "\u00C9T\u00C9 \u00E9t\u00E9", "ababc abc", ""};
  for (const char* p : patterns) {
    const Regex plain = Regex::must(p);
    const Regex jit = Regex::must(p, {.jit = true});
    for (const char* s : subjects) {
      SCOPED_TRACE(std::string(p) + " on " + s);
      EXPECT_EQ(spans(plain.find_all(s)), spans(jit.find_all(s)));
    }
  }
}

TEST(Regex, GroupsTellUnsetFromEmpty) {
  const Regex re = Regex::must("(a)|(b*)x");
  EXPECT_EQ(re.group_count(), 2u);
  const std::string subject = "x";
  const std::optional<RegexMatch> m = re.find(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->group(subject, 1).has_value());  // did not take part
  ASSERT_TRUE(m->group(subject, 2).has_value());   // took part, matched nothing
  EXPECT_EQ(*m->group(subject, 2), "");
  EXPECT_FALSE(m->group(subject, 3).has_value());  // no such group

  const Regex named = Regex::must("(?<host>[a-z.]+):(?<port>\\d+)?");
  EXPECT_EQ(named.group_index("port"), std::optional<std::size_t>(2));
  EXPECT_FALSE(named.group_index("path").has_value());
  const std::string addr = "example.org:";
  const std::optional<RegexMatch> hp = named.find(addr);
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->group(addr, 1), "example.org");
  EXPECT_FALSE(hp->group(addr, 2).has_value());
}

TEST(Regex, FindAllStepsOverWholeCharacters) {
  struct Case {
    const char* pattern;
    std::string subject;
    Spans expected;
  };
  const Case cases[] = {
      // Empty matches land between characters, never inside one.
      {"x*", "\u00E9a\U0001F600", {{0, 0}, {2, 2}, {3, 3}, {7, 7}}},
      // No empty match right where the previous match ended.
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
      {"\u00E9", "\u00E9t\u00E9", {{0, 2}, {3, 5}}},
      {"ab", "ababab", {{0, 2}, {2, 4}, {4, 6}}},
      {"z", "abc", {}},
      {"", "", {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    EXPECT_EQ(spans(Regex::must(c.pattern).find_all(c.subject)), c.expected);
  }

  const std::optional<RegexMatch> from = Regex::must("a").find("a\u00E9a", 1);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->start(), 3u);
}

TEST(Regex, ReplaceAllTemplates) {
  const Regex name = Regex::must("(?<first>\\w+)\\s+(?<last>\\w+)");
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case cases[] = {
      {"$2 $1", "Smith John"},
      {"${last}, ${first}", "Smith, John"},
      {"$0!", "John Smith!"},
      {"${2}x", "Smithx"},
      {"$2x", ""},        // the name is "2x", which is no group
      {"$last_x", ""},    // likewise "last_x"
      {"$9", ""},         // no such group
      {"$$1 costs $", "$1 costs $"},
      {"${2", "${2"},     // no closing brace: a plain dollar
      {"$-$", "$-$"},
      {"${+1}", "John"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(name.replace_all("John Smith", c.tmpl), c.expected);
  }

  // Every match is replaced; groups that did not take part insert nothing.
  EXPECT_EQ(Regex::must("(a)?b").replace_all("b ab b", "[$1]"), "[] [a] []");
  EXPECT_EQ(Regex::must("a*").replace_all("baaac", "-"), "-b-c-");
  EXPECT_EQ(Regex::must("\\s+").replace_all("a \u3000b\u00A0 c", " "), "a b c");
  EXPECT_EQ(Regex::must("q").replace_all("\u00E9t\u00E9", "x"), "\u00E9t\u00E9");
}

TEST(Regex, RunawayAndInvalidInputAreNoMatch) {
  // Exponential backtracking ends at the match limit instead of hanging.
  const std::string subject = std::string(40, 'a') + "b";
  for (bool jit : {false, true}) {
    SCOPED_TRACE(jit);
    const Regex evil = Regex::must("^(a+)+$", {.jit = jit});
    EXPECT_FALSE(evil.is_match(subject));
    EXPECT_TRUE(evil.find_all(subject).empty());
    EXPECT_EQ(evil.replace_all(subject, "x"), subject);
    // The thread's matcher still works after a failed call.
    EXPECT_TRUE(evil.is_match("aaaa"));
  }

  // A subject that is not UTF-8, or a start inside a character, has no match.
  const Regex any = Regex::must(".");
  EXPECT_FALSE(any.is_match("\xFF"));
  EXPECT_TRUE(any.find_all("a\xFF").empty());
  EXPECT_FALSE(any.find("\u00E9", 1).has_value());
  EXPECT_FALSE(any.find("a", 5).has_value());

  // A default Regex matches nothing.
  const Regex none;
  EXPECT_FALSE(none.is_match(""));
  EXPECT_EQ(none.replace_all("abc", "x"), "abc");
}

TEST(Regex, CompileErrorsNameTheProblemAndOffset) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"(abc", "missing closing parenthesis at offset 4"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
      {"\\C", "\\C is disabled"},  // could split a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Result<Regex> re = Regex::compile(c.pattern);
    ASSERT_FALSE(re.ok());
    EXPECT_NE(re.error().find(c.message), std::string::npos) << re.error();
  }
  EXPECT_THROW(Regex::must("["), std::logic_error);
}

TEST(Regex, EscapeMatchesLiterally) {
  const std::string texts[] = {
      "a.b*c+d?e", "^(x|y)$", "[a-z]{2,3}", "back\\slash", "#&~ -", "caf\u00E9 (1)", "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string escaped = regex_escape(text);
    const Regex exact = Regex::must("^" + escaped + "$");
    EXPECT_TRUE(exact.is_match(text));
    EXPECT_FALSE(exact.is_match(text + "x"));
    // Also inside a character class: every character of the text is in it.
    if (!text.empty()) {
      const std::vector<RegexMatch> all = Regex::must("[" + escaped + "]+").find_all(text);
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].end(), text.size());
    }
  }
  EXPECT_FALSE(Regex::must("^" + regex_escape("a.c") + "$").is_match("abc"));
}

TEST(Regex, SharedBetweenThreads) {
  const Regex re = Regex::must("(\\d+)-(\\d+)", {.jit = true});
  const std::string subject = "1-2 33-44 555-666";
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ok[t] += re.replace_all(subject, "$2+$1") == "2+1 44+33 666+555";
    });
  }
  for (std::thread& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace korvex
