#pragma once
// What the comment lines of a robots.txt give away: e-mail addresses, names,
// tickets, dates with their distance from the report date, IP addresses, web
// addresses, vendors and notes. Also the address, private-range and date
// helpers that the host and cloud steps share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/report_context.h"
#include "model/robots.h"
#include "recon/common.h"
#include "url/url.h"

namespace korvex::recon {

struct CommentFinding {
  std::string kind;   // "email", "person", "ticket", "date", "ip", "url", "vendor" or "note"
  std::string value;  // trimmed
  std::uint32_t line = 0;
  std::string comment;              // the whole comment text of the line
  std::optional<std::string> note;  // translated; every ip, dates far from the report date

  bool operator==(const CommentFinding&) const = default;
};

// A calendar date as read from a comment; no range is enforced.
struct CivilDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;

  bool operator==(const CivilDate&) const = default;
};

// Every finding of every comment line, sorted by kind, then line. `date` is
// the reference of the age notes; without it no date has a note. Never fails.
std::vector<CommentFinding> comment_findings(const ReconInput& input, const CompiledConfig& config,
                                             const Locale& locale, std::optional<ReportDate> date);

// Stable sort by kind (email, person, ticket, date, ip, url, vendor, note,
// then any other), then by line.
void sort_comment_findings(std::vector<CommentFinding>& findings);

// The web addresses in a free text that parse, trailing punctuation cut off,
// each serialisation once, in order of first appearance.
std::vector<Url> urls_in_text(std::string_view text);

// Whether a dotted text of four numbers lies in 10/8, 127/8, 169.254/16,
// 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view text);

// The translated note on how far `date` lies from `reference`: days or years
// ahead, years old, or none within the past year (or without either date).
std::optional<std::string> date_age_note(std::optional<CivilDate> date, std::optional<ReportDate> reference,
                                         const Locale& locale);

// Days from 1970-01-01 in the proleptic Gregorian calendar; a day past the
// end of its month runs on into the next.
std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);

}  // namespace korvex::recon
