#pragma once
// The robots.txt file as every stage after the parser sees it. It keeps no
// reference to the text it was parsed from: its lines are views into a copy
// of that text which the document shares with its own copies, and every
// other string is its own.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/issue.h"
#include "model/shared_vector.h"

namespace korvex {

enum class RuleType : std::uint8_t { allow = 0, disallow = 1 };

// "allow", "disallow".
constexpr std::string_view rule_type_name(RuleType type) {
  return type == RuleType::allow ? "allow" : "disallow";
}

// The directive as written in a file: "Allow", "Disallow".
constexpr std::string_view rule_directive(RuleType type) { return type == RuleType::allow ? "Allow" : "Disallow"; }

struct UserAgent {
  std::string value;  // as written, ASCII white space trimmed
  std::string token;  // product token, lowercased: "*" (for "*" alone or followed by ASCII white space),
                      // the leading [A-Za-z0-9_-] run, or empty
  std::uint32_t line = 0;
};

struct Rule {
  std::string path;  // as written, ASCII white space trimmed; may be empty
  std::uint32_t line = 0;
  RuleType type = RuleType::disallow;
};

// Whether a rule path, as written, matches every path: "*" characters with
// at most one "/" among them, optionally closed by "$" after a "*" ("/",
// "/*", "*", "*/", "*/*", "**/*", "/*$"; not "/$", "*/$" or "//"). A
// Disallow with it shuts the whole site. The one test of a full block for
// verdicts, the AI card, the "*"-group warning and the checks.
bool blocks_everything(std::string_view path);

// Whether a rule path, as written, can match no path at all: every path
// begins with "/", and a pattern is matched from the path's first character,
// so a pattern beginning with neither "/" nor "*" ("b", "?x", "$", an
// absolute URL) never matches. An empty path is left out of every decision
// too. Such a rule changes no verdict.
bool matches_no_path(std::string_view path);

// A rule as messages and evidence quote it: "Allow: /path" or "Disallow: /path".
std::string rule_text(const Rule& rule);

// One run of User-agent lines and the lines that follow it up to the next group.
struct Group {
  std::vector<UserAgent> user_agents;  // never empty
  SharedVector<Rule> rules;            // Allow and Disallow lines in order, empty paths included;
                                       // the report's group shares the list
  std::uint32_t start_line = 0;        // first User-agent line
  std::uint32_t end_line = 0;          // last User-agent, Allow, Disallow or Crawl-delay line read in
  std::optional<double> crawl_delay;   // the first valid Crawl-delay, finite and not negative
};

// An Allow or Disallow line that stands in a group but that crawlers skip:
// its field name had something before it or inside it that they do not read
// past (junk, a space character outside ASCII, an invisible character, a
// look-alike letter from another alphabet), is a spelling they do not take,
// or is followed by a full-width colon they find no separator in. It is in
// no group, yet what it names is as public as any rule.
struct SkippedRule {
  Rule rule;
  std::uint32_t group = 0;  // index of the group it stands in
};

struct SitemapRef {
  std::string url;  // as written, trimmed
  std::uint32_t line = 0;
  bool valid = false;  // an absolute http or https URL
};

struct HostDirective {
  std::string value;  // trimmed
  std::uint32_t line = 0;
};

struct CleanParam {
  std::vector<std::string> params;  // parameter names in order
  std::string path = "/";           // path prefix; "/" when the line names none
  std::uint32_t line = 0;
  bool valid = false;
};

// A field line whose name is none of the seven known directives.
struct OtherDirective {
  std::string name;   // cleaned, lowercase
  std::string value;  // trimmed
  std::uint32_t line = 0;
};

enum class LineKind : std::uint8_t {
  blank = 0,            // only white space, no "#"
  comment = 1,          // only white space before the first "#"
  not_field_value = 2,  // text without ":"
  user_agent = 3,
  rule = 4,             // Allow or Disallow, also before any User-agent
  crawl_delay = 5,      // also before any User-agent
  sitemap = 6,
  host = 7,
  clean_param = 8,
  other = 9,            // a field line with none of the seven directive names
};

// One line of the text. Its views point into the document's source.
struct RobotsLine {
  std::string_view text;   // without its line break, exactly as read
  std::string_view value;  // field lines: text after the first ":" of the part before "#",
                           // trimmed, full-width colons made ":"; empty otherwise
  // Canonical lowercase directive name ("user-agent", "allow", "disallow",
  // "crawl-delay", "sitemap", "host", "clean-param"; the corrected name for a
  // misspelling), the cleaned name of another field line, or none for blank,
  // comment and not-field-value lines.
  std::optional<std::string> directive;
  std::uint32_t line = 0;  // 1-based
  LineKind kind = LineKind::blank;
};

// The text a document's lines are views of: what the parser read (after
// decoding repairs), and the values it had to rewrite.
struct RobotsSource {
  std::string text;
  std::deque<std::string> rewritten;  // a deque: its strings never move
};

struct ParsedRobots {
  std::shared_ptr<const RobotsSource> source;  // shared by copies of the document
  std::vector<Group> groups;
  std::vector<SitemapRef> sitemaps;
  std::optional<HostDirective> host;  // the first Host line only
  std::vector<CleanParam> clean_params;
  std::vector<RobotsLine> lines;  // exactly one per line, numbered 1..N
  SharedVector<Issue> issues;     // the parser's, then the checks' and the fetch warnings; the report shares it
  std::vector<OtherDirective> other_directives;
  std::vector<SkippedRule> skipped_rules;  // in file order
  std::uint64_t byte_len = 0;  // bytes handed to the parser, byte-order mark included
  // robots.txt answered with a server error (5xx): no rules were read, and
  // crawlers must assume complete disallow (RFC 9309) until it answers again.
  bool server_error = false;
};

// Longest comment kept for the comment reconnaissance, in characters.
inline constexpr std::size_t kMaxCommentChars = 2000;

// The comment of a line: the text after its first "#" (also one inside a rule
// value), trimmed, cut to kMaxCommentChars characters, with the line number;
// none when there is no "#" or nothing but white space follows it.
std::optional<std::pair<std::uint32_t, std::string>> comment_text(const RobotsLine& line);

}  // namespace korvex
