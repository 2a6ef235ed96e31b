#include "export/filename.h"

#include <optional>

#include "export/markdown.h"
#include "util/unicode.h"

namespace korvex {

std::string report_filename(const Report& report) {
  const std::optional<std::string> host = report_host(report);
  const std::string_view name = host ? std::string_view(*host) : std::string_view("pasted");

  std::string slug;
  bool after_separator = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = unicode::next_code_point(name, pos);
    const bool letter = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
    const bool digit = cp >= U'0' && cp <= U'9';
    if (letter || digit) {
      slug += static_cast<char>(cp >= U'A' && cp <= U'Z' ? cp + (U'a' - U'A') : cp);
      after_separator = false;
    } else {
      if (!after_separator) slug += '-';
      after_separator = true;
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);

  // The report time comes from the caller's "now" option as given: only
  // ASCII letters, digits and "-" are kept, so the name never holds a path
  // separator or a character a file system or shell treats specially.
  std::string date;
  const std::string_view head = unicode::take_chars(report.generated_at, 10);
  pos = 0;
  while (pos < head.size()) {
    const char32_t cp = unicode::next_code_point(head, pos);
    const bool kept = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'-';
    date += kept ? static_cast<char>(cp) : '-';
  }
  return slug + "-robots-audit-" + date;
}

}  // namespace korvex
