#pragma once
// The ways robots.txt files are commonly broken: wrong encoding, output of a
// CMS, cache plugin or PHP error page, injected spam markup, invisible or
// look-alike characters in a directive name, rules swallowed by comments and
// template placeholders. Each check raises its findings through the parser's
// issue sink. The field-name clean-up and the misspelling search on which
// directive recognition rests live here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/issue.h"
#include "parser/directive.h"

namespace korvex::parser {

// A text that is UTF-16 read as UTF-8 (a quarter or more of its first 512
// characters are NUL) with every U+0000, U+FEFF and U+FFFE removed; none for
// any other text.
std::optional<std::string> repair_utf16(std::string_view text);

// The whole-text checks (injected code, server error output, plugin output,
// HTML fragments, replacement characters), each raised at most once. Run
// only on a text that is not an HTML page.
void check_content_markers(std::string_view text, const std::vector<std::string_view>& lines,
                           IssueSink& sink);

// The 1-based number of the first line whose lowercased text contains
// `marker` (lowercase), or none.
std::optional<std::uint32_t> find_marker(const std::vector<std::string_view>& lines,
                                         std::string_view marker);

// A line of more than 2000 characters. The parser asks only until the first
// one of a file is reported. True when this line raised the finding.
bool check_long_line(std::string_view line, std::uint32_t n, IssueSink& sink);

// For a line with a "#" at byte `hash`: a directive glued to the end of a
// comment, else (when the field part is empty) a commented-out rule.
void check_comment_rules(std::string_view line, std::size_t hash, bool field_part_empty,
                         std::uint32_t n, IssueSink& sink);

// A "#" written straight after an Allow, Disallow or Sitemap value, which
// cuts the value short.
void check_hash_in_value(std::string_view line, std::optional<std::size_t> hash,
                         std::string_view value, std::uint32_t n, IssueSink& sink);

// The first template placeholder that the lowercased value contains.
std::optional<std::string_view> find_placeholder(std::string_view lowered_value);

// Raises "parser.placeholder" when `value` still holds a template placeholder.
void check_placeholder(std::string_view value, std::uint32_t n, IssueSink& sink);

// Whether a rule value uses regular-expression syntax that robots.txt lacks.
bool contains_regex_marker(std::string_view value);

// What a rule value holds of both tables at once, from one pass over it:
// whether contains_regex_marker holds, and what find_placeholder gives for it.
struct ValueMarkers {
  bool regex_marker = false;
  std::optional<std::string_view> placeholder;
};
ValueMarkers find_value_markers(std::string_view value);

// Raises the placeholder warning for `value` when `placeholder` is one, as
// check_placeholder does.
void raise_placeholder(std::string_view value, std::optional<std::string_view> placeholder, std::uint32_t n,
                       IssueSink& sink);

struct CleanedName {
  std::string name;                 // lowercased, trimmed, without the junk
  std::optional<std::string> junk;  // leading characters that are no ASCII letter or digit
  bool had_invisible = false;
  bool had_homoglyph = false;
  // An invisible character before the name or inside it, rather than only
  // after its last visible character.
  bool invisible_in_name = false;

  // Whether crawlers fail to read the name as written: something stands
  // before it or inside it (junk, an invisible character) or one of its
  // letters is a look-alike from another alphabet. What follows a whole
  // name does not count.
  bool unreadable() const { return junk.has_value() || had_homoglyph || invisible_in_name; }
};

// Invisible characters dropped, Cyrillic look-alikes made Latin, trimmed
// (of ASCII white space before the name, of any white space after it),
// lowercased and split into leading junk and the name: a space character
// outside ASCII before the name is junk.
CleanedName clean_field_name(std::string_view field);

// The directive nearest to `name` within an edit distance of 2 (the earlier
// directive on a tie); none for a name shorter than 4 bytes.
std::optional<Directive> match_misspelling(std::string_view name);

}  // namespace korvex::parser
