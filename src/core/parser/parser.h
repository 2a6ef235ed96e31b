#pragma once
// The robots.txt parser: one pass over the lines of a text builds the
// document model and reports, as syntax issues, everything a crawler would
// misread. It never fails and never rejects a file.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "i18n/locale.h"
#include "model/robots.h"
#include "parser/directive.h"

namespace korvex {
namespace parser {

// The directive a cleaned field name is read as, or none for another field:
// a known spelling, then the names kept as other fields, then the nearest
// directive name within a small edit distance.
std::optional<Directive> recognise_directive(std::string_view cleaned_name);

}  // namespace parser

// Files larger than this many bytes are reported: crawlers stop reading there.
inline constexpr std::size_t kMaxRobotsBytes = 512000;

// Parses `text` (UTF-8; undecodable bytes already replaced by U+FFFD) with
// every message made in `locale`. Safe to call from several threads at once.
ParsedRobots parse_robots(std::string_view text, LocalePtr locale);

// The lines of `text` without their breaks (views into it). A line ends at
// LF, at CR, or at CR LF; the piece after the last break is always a line, so
// an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace korvex
