#pragma once
// One handler per directive and one for every other field: each examines the
// value of a recognised line, raises its findings and stores what the line
// contributes to the document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/issue.h"
#include "model/robots.h"
#include "parser/directive.h"

namespace korvex::parser {

// What carries from line to line while a text is parsed. `doc` collects the
// groups, sitemaps, host, Clean-param entries and other fields; its issue
// list stays empty until the end, the findings going to `sink`.
struct ParseState {
  explicit ParseState(LocalePtr locale) : sink(std::move(locale), IssueKind::syntax) {}

  IssueSink sink;
  ParsedRobots doc;
  // Whether the latest User-agent, Allow or Disallow line read into a group
  // was a User-agent line: only a rule ends a run of User-agent lines.
  bool last_was_user_agent = false;
  bool crawl_delay_notice_given = false;
};

// A field line as the handlers see it.
struct FieldLine {
  std::string_view value;            // trimmed, full-width colons made ":"
  std::uint32_t number = 0;          // 1-based
  std::string_view text;             // the whole line as read
  std::optional<std::size_t> hash;   // byte offset of its first "#"
  // Crawlers skip the line, its name or separator being unreadable to them
  // (something before the name or inside it, a spelling they do not take, a
  // full-width colon where they find none): it raises its findings but adds
  // nothing to the groups.
  bool skipped = false;
};

// Handles a line of one of the seven directives and returns its line kind.
LineKind handle_directive(ParseState& state, Directive directive, const FieldLine& line);

// Handles a field line whose cleaned name `name` is none of the directives.
void handle_other_field(ParseState& state, std::string_view name, const FieldLine& line);

// Whether a cleaned field name is one that is read as another field without
// a misspelling search: AI-policy, meta-robots and retired non-standard
// fields, "noindex", "ai-" and "llm" prefixes, "http", "https" and
// "content-signal".
bool is_known_other_field(std::string_view name);

// "*" for a value that is "*" alone or "*" followed by ASCII white space; else
// the leading run of ASCII letters, digits, "_" and "-", lowercased (empty
// when there is none, as for "*bot*").
std::string product_token(std::string_view value);

struct CleanParamValue {
  std::vector<std::string> params;
  std::string path;
  bool valid = false;
};

// "p1&p2 /prefix": the parameter names, the path prefix ("/" when none) and
// whether the value is well formed.
CleanParamValue parse_clean_param(std::string_view value);

// Whether the value reads as a decimal number (optional sign, digits with an
// optional fraction, optional exponent, or inf/infinity/nan in any case);
// the number when it does.
std::optional<double> read_decimal(std::string_view text);

// The shortest decimal text that reads back as `value`, without an exponent
// and without a fraction for whole numbers.
std::string shortest_decimal(double value);

}  // namespace korvex::parser
