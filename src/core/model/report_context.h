#pragma once
// What the audit pipeline hands to report building and, through it, to the
// reconnaissance run. The context borrows the document and the fetch from the
// analysis that builds it and must not outlive them; the text it shares.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/options.h"
#include "model/robots.h"
#include "model/shared_text.h"

namespace korvex {

// The report's calendar date, read from the report timestamp.
struct ReportDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;

  bool operator==(const ReportDate&) const = default;
};

struct ReportContext {
  std::optional<ReportDate> date;  // absent when the timestamp does not give one
  const ParsedRobots& document;    // its issue list already filtered
  SharedText text;                 // the analysed text, which the report shares
  std::string schema_url;
  std::string generated_at;        // the report timestamp
  // Borrowed, not copied: the fetched body can be large.
  std::optional<std::reference_wrapper<const FetchInfo>> fetch;
  std::optional<std::string> site_url;  // the site address of the audit
};

// A rule path as written in the file, with its 1-based line.
struct PathLine {
  std::string path;
  std::uint32_t line = 0;

  bool operator==(const PathLine&) const = default;
};

}  // namespace korvex
