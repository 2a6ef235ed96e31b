#include "recon/comments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "recon/common.h"
#include "url/text_patterns.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex::recon {

namespace {

// The findings of one analysis, with an index that finds a repeat of the same
// kind and value (case aside) on the same line in constant time.
class FindingList {
 public:
  // Starts the findings of a new comment line; repeats are only ever
  // looked for within one line, so the index is emptied.
  void begin_line(std::uint32_t line, std::string_view comment) {
    line_ = line;
    comment_ = comment;
    seen_.clear();
  }

  void add(std::string_view kind, std::string_view value, std::optional<std::string> note = std::nullopt) {
    const std::string_view trimmed = unicode::trim(value);
    // A match of nothing but blanks (a name pattern can take the blanks
    // before a comma) names nothing.
    if (trimmed.empty()) return;
    std::string key(kind);
    key += '\0';
    key += unicode::to_lower(trimmed);
    if (!seen_.insert(std::move(key)).second) return;
    findings_.push_back(CommentFinding{std::string(kind), std::string(trimmed), line_, std::string(comment_),
                                       std::move(note)});
  }

  std::vector<CommentFinding> take() { return std::move(findings_); }

 private:
  std::vector<CommentFinding> findings_;
  TextSet seen_;
  std::uint32_t line_ = 0;
  std::string_view comment_;
};

// An optional "+" (or "-" where allowed), then decimal digits that fit the type.
template <typename T>
std::optional<T> read_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (std::numeric_limits<T>::is_signed && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign in place so the most negative value still fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<CivilDate> iso_date_of(const RegexMatch& m, std::string_view text) {
  const auto year = m.group(text, 1);
  const auto month = m.group(text, 2);
  const auto day = m.group(text, 3);
  if (!year || !month || !day) return std::nullopt;
  const auto y = read_number<std::int32_t>(*year);
  const auto mo = read_number<std::uint32_t>(*month);
  const auto d = read_number<std::uint32_t>(*day);
  if (!y || !mo || !d) return std::nullopt;
  return CivilDate{*y, *mo, *d};
}

// A date written with a month name ("March 5th, 2025", "Sept 2025"): the last
// four-digit run is the year, the first month abbreviation found the month,
// the first run of one or two digits the day (1 when out of range or absent).
std::optional<CivilDate> text_date_of(std::string_view written) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = unicode::to_lower(written);
  std::optional<std::int32_t> year;
  std::optional<std::uint32_t> day_run;
  for (std::size_t i = 0; i < lower.size();) {
    if (lower[i] < '0' || lower[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lower.size() && lower[end] >= '0' && lower[end] <= '9') ++end;
    const std::string_view run = std::string_view(lower).substr(i, end - i);
    if (run.size() == 4) year = read_number<std::int32_t>(run);
    if (!day_run && run.size() <= 2) day_run = read_number<std::uint32_t>(run);
    i = end;
  }
  if (!year) return std::nullopt;
  std::optional<std::uint32_t> month;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (lower.find(kMonths[i]) != std::string::npos) {
      month = static_cast<std::uint32_t>(i + 1);
      break;
    }
  }
  if (!month) return std::nullopt;
  std::uint32_t day = 1;
  if (day_run && *day_run >= 1 && *day_run <= 31) day = *day_run;
  return CivilDate{*year, *month, day};
}

// Whether an e-mail match starts exactly at a position, asked for positions
// in increasing order. An attempt at one position does not depend on where
// the search began, so one search answers every position up to the match it
// finds; a long comment is then searched about once, not once per name.
class EmailStartTest {
 public:
  EmailStartTest(const Regex& email, std::string_view text) : email_(email), text_(text) {}

  bool starts_at(std::size_t p) {
    if (!searched_ || p < from_ || p > next_) {
      const auto m = email_.find(text_, p);
      searched_ = true;
      from_ = p;
      next_ = m ? m->start() : std::string_view::npos;
    }
    return next_ == p;
  }

 private:
  const Regex& email_;
  std::string_view text_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t next_ = 0;  // start of the first match from from_, npos for none
};

// n / 365 rounded to the nearest integer; no quotient of whole days lies
// exactly halfway, so integer rounding is exact.
std::int64_t years_of(std::int64_t days) { return (2 * days + 365) / 730; }

int kind_rank(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> kOrder = {"email", "person", "ticket", "date",
                                                             "ip",    "url",    "vendor", "note"};
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == kind) return static_cast<int>(i);
  }
  return static_cast<int>(kOrder.size());
}

void scan_comment(FindingList& list, std::string_view text, const CompiledComments& patterns, const Locale& locale,
                  std::optional<ReportDate> reference) {
  // E-mail addresses.
  for (const RegexMatch& m : patterns.email.find_all(text)) list.add("email", *m.group(text, 0));

  // People, unless the name is the start of an e-mail address or a denied word.
  EmailStartTest email_at(patterns.email, text);
  for (const RegexMatch& m : patterns.person.find_all(text)) {
    const auto group = m.group(text, 1);
    if (!group) continue;
    const std::string_view name = unicode::trim(*group);
    // Where the name starts: its first occurrence within the whole match
    // (a group outside the match, through look-around, counts where it stands).
    const std::string_view whole = *m.group(text, 0);
    const std::size_t offset = whole.find(name);
    const std::size_t p = offset != std::string_view::npos
                              ? m.start() + offset
                              : static_cast<std::size_t>(name.data() - text.data());
    if (email_at.starts_at(p)) continue;
    if (patterns.person_deny.is_match(name)) continue;
    list.add("person", name);
  }

  // Ticket keys, then ticket words.
  for (const RegexMatch& m : patterns.jira.find_all(text)) {
    const auto key = m.group(text, 1);
    if (!key || patterns.jira_deny.is_match(*key)) continue;
    list.add("ticket", *key);
  }
  for (const RegexMatch& m : patterns.ticket_word.find_all(text)) list.add("ticket", *m.group(text, 0));

  // Dates: year-month-day, numeric, with a month name.
  for (const RegexMatch& m : patterns.iso_date.find_all(text)) {
    list.add("date", *m.group(text, 0), date_age_note(iso_date_of(m, text), reference, locale));
  }
  for (const RegexMatch& m : patterns.slash_date.find_all(text)) list.add("date", *m.group(text, 0));
  for (const RegexMatch& m : patterns.text_date.find_all(text)) {
    const std::string_view written = *m.group(text, 0);
    list.add("date", written, date_age_note(text_date_of(written), reference, locale));
  }

  for (const RegexMatch& m : patterns.ip.find_all(text)) {
    const std::string_view ip = *m.group(text, 0);
    list.add("ip", ip,
             translate(locale, is_private_ipv4(ip) ? "recon.comments.ip.private" : "recon.comments.ip.public"));
  }

  for (const Url& url : urls_in_text(text)) list.add("url", url.href());

  for (const RegexMatch& m : patterns.vendors.find_all(text)) {
    if (const auto vendor = m.group(text, 1)) list.add("vendor", *vendor);
  }

  // Only the first note of a comment counts.
  if (const auto m = patterns.notes.find(text)) {
    if (const auto note = m->group(text, 1)) list.add("note", unicode::to_lower(*note));
  }
}

}  // namespace

std::vector<CommentFinding> comment_findings(const ReconInput& input, const CompiledConfig& config,
                                             const Locale& locale, std::optional<ReportDate> date) {
  FindingList list;
  for (const CommentLine& comment : input.comments) {
    list.begin_line(comment.line, comment.text);
    scan_comment(list, comment.text, config.comments, locale, date);
  }
  std::vector<CommentFinding> findings = list.take();
  sort_comment_findings(findings);
  return findings;
}

void sort_comment_findings(std::vector<CommentFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const CommentFinding& a, const CommentFinding& b) {
    const int ra = kind_rank(a.kind);
    const int rb = kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    return a.line < b.line;
  });
}

std::vector<Url> urls_in_text(std::string_view text) {
  std::vector<Url> out;
  // Every address the pattern takes holds "://": most comments hold none.
  if (text.find("://") == std::string_view::npos) return out;
  TextSet seen;
  for (const RegexMatch& m : url_in_text_regex().find_all(text)) {
    std::string_view candidate = *m.group(text, 0);
    while (!candidate.empty() && std::string_view(".,;:!?").find(candidate.back()) != std::string_view::npos) {
      candidate.remove_suffix(1);
    }
    if (candidate.empty()) continue;
    Result<Url> url = Url::parse(candidate);
    if (!url) continue;
    if (!seen.insert(url->href()).second) continue;
    out.push_back(std::move(*url));
  }
  return out;
}

bool is_private_ipv4(std::string_view text) {
  std::array<std::uint32_t, 2> first{};
  std::size_t count = 0;
  for (const std::string_view piece : split_dots(text)) {
    if (const auto n = read_number<std::uint32_t>(piece)) {
      if (count < first.size()) first[count] = *n;
      ++count;
    }
  }
  if (count != 4) return false;
  const std::uint32_t a = first[0];
  const std::uint32_t b = first[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

std::optional<std::string> date_age_note(std::optional<CivilDate> date, std::optional<ReportDate> reference,
                                         const Locale& locale) {
  if (!date || !reference) return std::nullopt;
  const std::int64_t d =
      days_from_civil(date->year, date->month, date->day) - days_from_civil(reference->year, reference->month,
                                                                            reference->day);
  std::string_view key;
  std::int64_t n = 0;
  if (d > 365) {
    key = "recon.comments.date.yearsAhead";
    n = years_of(d);
  } else if (d >= 1) {
    key = "recon.comments.date.daysAhead";
    n = d;
  } else if (d < -365) {
    key = "recon.comments.date.yearsOld";
    n = years_of(-d);
  } else {
    return std::nullopt;
  }
  return translate(locale, key, {{"n", std::to_string(n)}});
}

std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t m = month;
  const std::int64_t y1 = static_cast<std::int64_t>(year) - (m <= 2 ? 1 : 0);
  const std::int64_t era = (y1 >= 0 ? y1 : y1 - 399) / 400;
  const std::int64_t yoe = y1 - 400 * era;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

}  // namespace korvex::recon
