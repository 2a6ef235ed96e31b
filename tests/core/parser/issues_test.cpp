// Every finding of the parser, its diagnostics and its directive handlers:
// raised once with its level, line and arguments, and not raised where a
// neighbouring case must stay quiet.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parse_helpers.h"

namespace korvex {
namespace {

using testing::issue_ids;
using testing::issues_with;
using testing::parse;

// Checks each finding the parser raises. One table holds texts that must each yield exactly one
// issue with a given id, level, line and rendered arguments. A second table holds nearby texts
// that must yield none. Both go through the shared parse helper, whose locale renders every
// message as its arguments, so a string such as kib=500 checks values without any wording. Further
// tests fix the order of findings and what a UTF-16 text adds. kNoLine stands for findings about
// the whole text, which carry no line.
constexpr std::optional<std::uint32_t> kNoLine = std::nullopt;

// One expected finding: a label for SCOPED_TRACE, the input, and the id, level and line that the
// single matching issue must have.
struct RaisedCase {
  const char* name;
  std::string text;
  const char* id;
  Level level;
  std::optional<std::uint32_t> line;
  const char* message;  // the arguments as "name=value;..." or "plain"; nullptr: not checked
};

// Builds a text of exactly bytes bytes: a group with a rule and a sitemap, then a comment line
// padded with x, so the padding adds no fields. bytes must be at least the prefix length, because
// the subtraction is unsigned.
std::string padded_to(std::size_t bytes) {
  std::string text = "User-agent: *\nDisallow: /x\nSitemap: https://a.test/s.xml\n#";
  text.append(bytes - text.size(), 'x');
  return text;
}

// Opens a star group; prefixed to cases whose finding needs a group before it.
const std::string kGroup = "User-agent: *\n";

TEST(ParserIssues, RaisedWithLevelLineAndArguments) {
  // In the crawl-delay cases pages equals 86400 divided by the seconds, rounded down: 60 gives
  // 1440, 90.5 gives 954, 90 gives 960, 86400 gives 1 and 1e5 gives 0, and 90.50 prints as 90.5.
  // Misspellings that crawlers still read are info with raw and field; those they do not read are
  // warnings that add the directive's written form. The UTF-16 case passes an explicit length
  // because the literal holds NUL bytes that would otherwise end the string.
  const RaisedCase cases[] = {
      // Whole text.
      {"too large", padded_to(512001), "parser.tooLarge", Level::warning, kNoLine, "kib=500"},
      {"byte-order mark", "\xEF\xBB\xBFUser-agent: *\nDisallow: /x", "parser.bom", Level::info, 1u, nullptr},
      {"utf-16 read as utf-8", std::string("U\0A\0:\0 \0*\0", 10), "parser.utf16", Level::error, 1u, nullptr},
      {"injected script", kGroup + "<script>eval(atob('x'))</script>", "security.injectedCode",
       Level::error, kNoLine, nullptr},
      {"injected hidden link", kGroup + "<a href=x style=\"display:none\">", "security.injectedCode",
       Level::error, kNoLine, nullptr},
      {"server error by table order", "a\nb\nstack trace:\nd\ne\nf\n<b>Warning</b>: x", "parser.serverErrorOutput",
       Level::error, 7u, nullptr},
      {"plugin output", kGroup + "Disallow: /x\n# Served from cache", "parser.pluginOutput", Level::warning, 3u, nullptr},
      {"marker in a text beyond ASCII", kGroup + "# caf\xC3\xA9\nSTACK TRACE: x", "parser.serverErrorOutput",
       Level::error, 3u, nullptr},
      {"marker made by lowercasing the Kelvin sign", kGroup + "# caf\xC3\xA9\nStac\xE2\x84\xAA trace: x",
       "parser.serverErrorOutput", Level::error, 3u, nullptr},
      {"html fragment, tag trimmed", kGroup + "<img src=x>", "parser.htmlFragment", Level::error, 2u, "tag=<img"},
      {"script tag alone is a fragment", kGroup + "<script src=x>", "parser.htmlFragment", Level::error, 2u,
       "tag=<script"},
      // Markup in a comment breaks nothing; the first tag outside one counts.
      {"markup after a comment on an earlier line", kGroup + "# <p><!-- keep --></p>\nDisallow: /x\n<div class=x>",
       "parser.htmlFragment", Level::error, 4u, "tag=<div"},
      {"markup before a hash", kGroup + "<p>#top</p>", "parser.htmlFragment", Level::error, 2u, "tag=<p>"},
      {"replacement character", kGroup + "Disallow: /\xEF\xBF\xBD", "parser.invalidUtf8", Level::warning, kNoLine, nullptr},
      // Lines.
      {"long line, first only", kGroup + "#" + std::string(2499, 'x') + "\n#" + std::string(2600, 'y'),
       "parser.longLine", Level::info, 2u, "chars=2500"},
      {"glued comment", "# keep out.Disallow: /x", "parser.gluedComment", Level::error, 1u, "directive=disallow"},
      {"glued after a letter of any script", "# \xE8\xA9\xA6Sitemap: /s", "parser.gluedComment", Level::error, 1u,
       "directive=sitemap"},
      {"commented-out rule", "## Disallow : /private", "lint.commentedRule", Level::info, 1u, "directive=disallow"},
      {"commented-out user-agent", "# User-agent: *", "lint.commentedRule", Level::info, 1u, "directive=user-agent"},
      {"no colon, near a directive", kGroup + "Disallow", "parser.notFieldValue", Level::error, 2u, "field=disallow"},
      {"no colon, far from every directive", kGroup + "Disallow /admin", "parser.notFieldValue", Level::error, 2u, "plain"},
      {"invisible character, once", "\xE2\x80\x8BUser-agent: *\n\xE2\x80\x8B""Disallow: /", "parser.invisibleChar",
       Level::warning, 1u, nullptr},
      {"cyrillic e", "Us\xD0\xB5r-agent: *", "parser.homoglyph", Level::warning, 1u, "field=user-agent"},
      {"full-width colon, once", "User-agent\xEF\xBC\x9A *\nDisallow\xEF\xBC\x9A /", "parser.fullwidthColon",
       Level::warning, 1u, nullptr},
      {"junk before a directive", "- User-agent: *", "parser.junkBeforeField", Level::warning, 1u,
       "junk=- ;field=user-agent"},
      {"known variant spelling", "User agent: *", "parser.misspelling", Level::info, 1u, "raw=user agent;field=user-agent"},
      {"misspelling by distance", kGroup + "Disalloww: /x", "parser.misspelling", Level::info, 2u,
       "raw=disalloww;field=disallow"},
      {"misspelling crawlers read", kGroup + "Diasllow: /x", "parser.misspelling", Level::info, 2u,
       "raw=diasllow;field=disallow"},
      {"misspelling crawlers do not read", kGroup + "Alow: /x", "parser.misspelling", Level::warning, 2u,
       "raw=alow;field=allow;directive=Allow"},
      {"variant crawlers do not read", "User_agent: *", "parser.misspelling", Level::warning, 1u,
       "raw=user_agent;field=user-agent;directive=User-agent"},
      {"no-break space before a directive", "\xC2\xA0User-agent: *", "parser.junkBeforeField", Level::warning, 1u,
       "junk=\xC2\xA0;field=user-agent"},
      {"placeholder in sitemap", "Sitemap: https://www.example.com/sitemap.xml", "parser.placeholder", Level::warning,
       1u, "value=https://www.example.com/sitemap.xml;placeholder=example.com"},
      {"placeholder user agent", "User-agent: <name of spider>", "parser.placeholder", Level::warning, 1u,
       "value=<name of spider>;placeholder=<name of spider>"},
      {"hash in value", kGroup + "Disallow: /page#top  ", "parser.hashInValue", Level::warning, 2u,
       "value=/page#top;truncated=/page"},
      {"hash in sitemap value", "Sitemap: https://a.test/s.xml#x", "parser.hashInValue", Level::warning, 1u,
       "value=https://a.test/s.xml#x;truncated=https://a.test/s.xml"},
      // User-agent.
      {"empty user agent", "User-agent:\nDisallow: /", "parser.emptyUserAgent", Level::error, 1u, nullptr},
      {"invalid token", "User-agent: /bot", "parser.invalidToken", Level::warning, 1u, "value=/bot"},
      {"token with a version", "User-agent: Googlebot/2.1", "parser.tokenTail", Level::info, 1u,
       "token=googlebot;value=Googlebot/2.1"},
      // Allow and Disallow.
      {"rule before any agent", "Allow: /x\n" + kGroup, "parser.ruleBeforeAgent", Level::error, 1u, "directive=Allow"},
      {"empty allow", kGroup + "Allow:", "parser.emptyAllow", Level::info, 2u, nullptr},
      {"empty disallow", kGroup + "Disallow:", "parser.emptyDisallow", Level::info, 2u, nullptr},
      {"no leading slash", kGroup + "Disallow: admin", "parser.pathNoSlash", Level::warning, 2u, "value=admin"},
      {"wildcard only", kGroup + "Disallow: **", "parser.wildcardOnly", Level::warning, 2u, "value=**"},
      {"space in path", kGroup + "Disallow: /a b", "parser.spaceInPath", Level::warning, 2u, "value=/a b"},
      {"regex syntax", kGroup + "Disallow: /a.+b", "parser.regexSyntax", Level::warning, 2u, "value=/a.+b"},
      {"regex class in capitals", kGroup + "Disallow: /[A-Z]", "parser.regexSyntax", Level::warning, 2u, "value=/[A-Z]"},
      {"non-ascii path", kGroup + "Disallow: /caf\xC3\xA9", "parser.nonAsciiPath", Level::info, 2u,
       "value=/caf\xC3\xA9"},
      {"non-ascii in an address", kGroup + "Disallow: https://a.test/\xC3\xA9", "parser.nonAsciiPath", Level::info, 2u,
       nullptr},
      {"space in an address", kGroup + "Disallow: https://a.test/a b", "parser.spaceInPath", Level::warning, 2u,
       "value=https://a.test/a b"},
      // Crawl-delay.
      {"crawl-delay before any agent", "Crawl-delay: 5\n" + kGroup, "parser.crawlDelayBeforeAgent", Level::error, 1u,
       nullptr},
      {"crawl-delay with a unit", kGroup + "Crawl-delay: 5s", "parser.crawlDelayNaN", Level::warning, 2u, "value=5s"},
      {"negative crawl-delay", kGroup + "Crawl-delay: -1", "parser.crawlDelayNaN", Level::warning, 2u, "value=-1"},
      {"infinite crawl-delay", kGroup + "Crawl-delay: inf", "parser.crawlDelayNaN", Level::warning, 2u, "value=inf"},
      {"second crawl-delay", kGroup + "Crawl-delay: 1\nCrawl-delay: 2", "parser.crawlDelayDuplicate", Level::info, 3u,
       nullptr},
      {"crawl-delay of a minute", kGroup + "Crawl-delay: 60", "parser.crawlDelayHigh", Level::warning, 2u,
       "seconds=60;pages=1440"},
      {"fractional high crawl-delay", kGroup + "Crawl-delay: 90.50", "parser.crawlDelayHigh", Level::warning, 2u,
       "seconds=90.5;pages=954"},
      {"high second crawl-delay", kGroup + "Crawl-delay: 5\nCrawl-delay: 90", "parser.crawlDelayHigh", Level::warning,
       3u, "seconds=90;pages=960"},
      {"a day", kGroup + "Crawl-delay: 86400", "parser.crawlDelayHigh", Level::warning, 2u, "seconds=86400;pages=1"},
      {"over a day", kGroup + "Crawl-delay: 1e5", "parser.crawlDelayHigh", Level::warning, 2u, "seconds=100000;pages=0"},
      {"non-standard notice, once", kGroup + "Crawl-delay: x\nUser-agent: b\nCrawl-delay: 2",
       "parser.crawlDelayNonStandard", Level::info, 2u, nullptr},
      // Sitemap, Host, Clean-param.
      {"sitemap without scheme", "Sitemap: /sitemap.xml", "parser.sitemapInvalid", Level::warning, 1u,
       "value=/sitemap.xml"},
      {"sitemap over ftp", "Sitemap: ftp://a.test/s.xml", "parser.sitemapInvalid", Level::warning, 1u,
       "value=ftp://a.test/s.xml"},
      {"host", "Host: a.test", "parser.hostObsolete", Level::info, 1u, nullptr},
      {"second host", "Host: a.test\nHost: b.test", "parser.hostDuplicate", Level::info, 2u, nullptr},
      {"clean-param", "Clean-param: ref&utm_source /shop", "parser.cleanParamInfo", Level::info, 1u, nullptr},
      {"clean-param, three words", "Clean-param: a /b c", "parser.cleanParamMalformed", Level::warning, 1u, nullptr},
      {"clean-param, bad name", "Clean-param: a=b", "parser.cleanParamMalformed", Level::warning, 1u, nullptr},
      {"clean-param too long", "Clean-param: " + std::string(501, 'p'), "parser.cleanParamTooLong", Level::warning,
       1u, "max=500"},
      // Other fields.
      {"noindex", "Noindex: /x", "parser.noindex", Level::warning, 1u, nullptr},
      {"bare address", "https://a.test/sitemap.xml", "parser.bareUrl", Level::error, 1u,
       "url=https://a.test/sitemap.xml"},
      {"meta robots word", "Nofollow: /x", "parser.metaRobots", Level::warning, 1u, "field=nofollow"},
      {"ai policy field", "AI: no", "parser.aiDirective", Level::info, 1u, "field=ai"},
      {"llm prefix", "LLM-Policy: none", "parser.aiDirective", Level::info, 1u, "field=llm-policy"},
      {"content signal", "Content-Signal: Search = YES, ai-train=no,", "parser.contentSignal", Level::info, 1u,
       "value=Search = YES, ai-train=no,"},
      {"content signal, bad pieces", "Content-Signal: search=yes, ai-train = maybe , Foo", "parser.contentSignalInvalid",
       Level::warning, 1u, "parts=ai-train = maybe, Foo"},
      {"retired field", "Request-rate: 1/5", "parser.nonStandardDirective", Level::info, 1u, "field=request-rate"},
      {"unknown field", "Foo: bar", "parser.unknownDirective", Level::warning, 1u, "field=foo"},
      {"two-letter name", "Xy: 1", "parser.unknownDirective", Level::warning, 1u, "field=xy"},
      // Whole file.
      {"empty text", "", "parser.noRules", Level::info, kNoLine, nullptr},
      {"empty group", kGroup + "Disallow: /x\nUser-agent: b\nSitemap: https://a.test/s", "parser.emptyGroup",
       Level::info, 3u, nullptr},
      {"token in two groups", "User-agent: Googlebot\nDisallow: /a\nUser-agent: googlebot\nDisallow: /b",
       "parser.tokenRepeated", Level::info, kNoLine, "token=googlebot;n=2"},
      {"star blocks all", kGroup + "Disallow: /", "parser.starBlocksAll", Level::warning, kNoLine, nullptr},
      {"star blocks all, empty allow", kGroup + "Disallow: /**\nAllow:", "parser.starBlocksAll", Level::warning,
       kNoLine, nullptr},
      {"bare star blocks all", kGroup + "Disallow: *", "parser.starBlocksAll", Level::warning, kNoLine, nullptr},
      {"stars to the end block all", kGroup + "Disallow: *$", "parser.starBlocksAll", Level::warning, kNoLine, nullptr},
      {"no sitemap", kGroup + "Disallow: /x", "parser.noSitemap", Level::info, kNoLine, nullptr},
  };
  for (const RaisedCase& c : cases) {
    // Labels any failure below with the case name, since all cases share this loop body.
    SCOPED_TRACE(c.name);
    const ParsedRobots doc = parse(c.text);
    // Pointers into doc.issues, valid while doc lives.
    const auto found = issues_with(doc, c.id);
    // Requiring exactly one match also proves that a once-only finding is not repeated. On failure
    // the message lists every id raised, and the ASSERT returns from the whole test, so the
    // remaining cases are skipped.
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(issue_ids(doc));
    const Issue& issue = *found[0];
    EXPECT_EQ(issue.level, c.level);
    // kNoLine equals only an empty optional, so whole-text findings must carry no line.
    EXPECT_EQ(issue.line, c.line);
    // The kind follows the id prefix: security ids must be security issues, and every other id,
    // lint ones included, must be syntax.
    EXPECT_EQ(issue.kind, std::string_view(c.id).starts_with("security.") ? IssueKind::security : IssueKind::syntax);
    // A null message skips the check. Otherwise the rendered arguments, or plain for a key without
    // arguments, must match exactly.
    if (c.message) {
      EXPECT_EQ(issue.message, c.message);
    }
  }
}

// A text that must raise no issue with id; the same text may appear under several ids.
struct QuietCase {
  const char* name;
  std::string text;
  const char* id;
};

// Each case sits just across a boundary from a raised case. The html page carries a script with
// eval, a replacement character and a bold warning marker, the triggers used in the raised table.
// Yet none of injectedCode, htmlFragment, invalidUtf8 or serverErrorOutput may appear for it.
// EXPECT is used, so every case runs even after one fails.
TEST(ParserIssues, NotRaisedInNeighbouringCases) {
  const std::string html_page =
      "<!DOCTYPE html><html><script>eval(x)</script><p>\xEF\xBF\xBD</p><b>warning</b>: x</html>";
  // A comment that only names a directive is neither glued nor a commented rule. A commented rule
  // is not glued, and a glued comment is not a commented rule. Disallow: /$ and Disallow: $ do not
  // count as blocking everything, while Disallow: * does. Rules and crawl-delays before any agent
  // skip their value checks and notices.
  const QuietCase cases[] = {
      {"exactly 500 KiB", padded_to(512000), "parser.tooLarge"},
      {"line of exactly 2000 characters", "#" + std::string(1999, 'x'), "parser.longLine"},
      {"three NULs are no utf-16", std::string("\0\0\0", 3), "parser.utf16"},
      {"html page: no injected code", html_page, "security.injectedCode"},
      {"html page: no fragment", html_page, "parser.htmlFragment"},
      {"markup in a comment line", "# <!-- keep this space -->\n" + kGroup + "Disallow: /x", "parser.htmlFragment"},
      {"markup in a trailing comment", kGroup + "Disallow: /x # <br> <div>", "parser.htmlFragment"},
      {"html page: no invalid utf-8", html_page, "parser.invalidUtf8"},
      {"html page: no server error", html_page, "parser.serverErrorOutput"},
      {"script tag without a script marker", kGroup + "<script src=x>", "security.injectedCode"},
      {"hash after a space", kGroup + "Disallow: /page #top", "parser.hashInValue"},
      {"comment with a directive word", "# we Disallow nothing", "parser.gluedComment"},
      {"comment with a directive word", "# we Disallow nothing", "lint.commentedRule"},
      {"commented rule is not glued", "#Disallow: /x", "parser.gluedComment"},
      {"glued comment is no commented rule", "# keep out.Disallow: /x", "lint.commentedRule"},
      {"a symbol is no letter", "# \xE2\x86\x92" "Disallow: /x", "parser.gluedComment"},
      {"disallow is not a glued allow", "# x Disallow: /x", "parser.gluedComment"},
      {"capitals", "USER-AGENT: *\nDISALLOW: /", "parser.misspelling"},
      {"star agent", "User-agent: *", "parser.invalidToken"},
      {"star with text", "User-agent: *bot", "parser.tokenTail"},
      {"whole token", "User-agent: Bingbot", "parser.tokenTail"},
      {"allow star", kGroup + "Allow: *", "parser.wildcardOnly"},
      {"allow star", kGroup + "Allow: *", "parser.pathNoSlash"},
      {"disallow star", kGroup + "Disallow: *", "parser.pathNoSlash"},
      {"address in a rule", kGroup + "Disallow: https://a.test/x|y", "parser.pathNoSlash"},
      {"address in a rule", kGroup + "Disallow: https://a.test/x|y", "parser.regexSyntax"},
      {"rule before agent: no path checks", "Disallow: admin\n" + kGroup, "parser.pathNoSlash"},
      {"crawl-delay before agent: no notice", "Crawl-delay: 5\n" + kGroup, "parser.crawlDelayNonStandard"},
      {"crawl-delay just under a minute", kGroup + "Crawl-delay: 59.99", "parser.crawlDelayHigh"},
      {"zero crawl-delay", kGroup + "Crawl-delay: -0", "parser.crawlDelayNaN"},
      {"group with only a crawl-delay", kGroup + "Crawl-delay: 3", "parser.emptyGroup"},
      {"group with only an empty disallow", kGroup + "Disallow:", "parser.emptyGroup"},
      {"token twice in one group", "User-agent: a\nUser-agent: A\nDisallow: /", "parser.tokenRepeated"},
      {"star group also allows", kGroup + "Disallow: /\nAllow: /public", "parser.starBlocksAll"},
      {"root end anchor is no full block", kGroup + "Disallow: /$", "parser.starBlocksAll"},
      {"end anchor alone is no full block", kGroup + "Disallow: $", "parser.starBlocksAll"},
      {"other group blocks all", "User-agent: a\nDisallow: /", "parser.starBlocksAll"},
      {"no group, no sitemap notice", "Sitemap: https://a.test/s.xml", "parser.noSitemap"},
      {"empty text has no empty group", "", "parser.emptyGroup"},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedRobots doc = parse(c.text);
    // Streams the id so a failure names the finding, next to the case name from the trace.
    EXPECT_TRUE(issues_with(doc, c.id).empty()) << c.id;
  }
}

// The empty text holds one empty line, yet the exact list is noRules alone, with no emptyGroup,
// noSitemap or line findings.
TEST(ParserIssues, EmptyTextRaisesOnlyNoRules) {
  EXPECT_EQ(issue_ids(parse("")), std::vector<std::string>{"parser.noRules"});
}

TEST(ParserIssues, OrderFollowsTheSteps) {
  // Whole-text steps first, then line by line (long line, comment checks,
  // field-name findings, misspelling, junk, handler), then the whole file.
  const std::string text = "\xEF\xBB\xBF" + kGroup + "<div>\n" + "#" + std::string(2001, 'x') +
                           "\n- Us\xD0\xB5r agent\xEF\xBC\x9A Googlebot/2 # see.Sitemap: x\n";
  const std::vector<std::string> expected = {
      "parser.bom",           "parser.htmlFragment",    "parser.notFieldValue", "parser.longLine",
      "parser.gluedComment",  "parser.homoglyph",       "parser.fullwidthColon", "parser.misspelling",
      "parser.junkBeforeField", "parser.tokenTail",     "parser.emptyGroup",    "parser.noSitemap",
  };
  // issue_ids keeps emission order, so this compares the exact sequence, and any extra finding
  // fails too.
  EXPECT_EQ(issue_ids(parse(text)), expected);
}

TEST(ParserIssues, Utf16WithLostByteOrderMarkAlsoReportsReplacementCharacters) {
  // The mark FF FE became two U+FFFD when the bytes were decoded.
  const std::string text = std::string("\xEF\xBF\xBD\xEF\xBF\xBDU\0s\0e\0r\0-\0a\0g\0e\0n\0t\0:\0 \0*\0", 32);
  const ParsedRobots doc = parse(text);
  const auto ids = issue_ids(doc);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], "parser.utf16");
  EXPECT_EQ(ids[1], "parser.invalidUtf8");
  // What is left of the mark stands before the name: crawlers skip the line.
  EXPECT_EQ(ids[2], "parser.junkBeforeField");
  // With that line skipped no agent is read, so the parse forms no group.
  EXPECT_TRUE(doc.groups.empty());
}

}  // namespace
}  // namespace korvex
