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

namespace korvex {
namespace parser {

// The seven directives the parser reads, in their canonical order.
enum class Directive : std::uint8_t {
  user_agent,
  allow,
  disallow,
  crawl_delay,
  sitemap,
  host,
  clean_param,
};

inline constexpr Directive kDirectives[] = {
    Directive::user_agent, Directive::allow, Directive::disallow, Directive::crawl_delay,
    Directive::sitemap,    Directive::host,  Directive::clean_param,
};

// "user-agent", "allow", "disallow", "crawl-delay", "sitemap", "host", "clean-param".
constexpr std::string_view directive_name(Directive d) {
  switch (d) {
    case Directive::user_agent: return "user-agent";
    case Directive::allow: return "allow";
    case Directive::disallow: return "disallow";
    case Directive::crawl_delay: return "crawl-delay";
    case Directive::sitemap: return "sitemap";
    case Directive::host: return "host";
    case Directive::clean_param: return "clean-param";
  }
  return "user-agent";
}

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
