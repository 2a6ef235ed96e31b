/*
 * Checks the comment recon step, which pulls people, emails, tickets, dates, IP addresses, URLs,
 * vendors and notes out of robots comments, notes each date's age against a report date and each
 * IP address's range, and sorts the findings by kind, then by line. The helpers the step relies on
 * are tested alongside it: URL extraction from free text, the private IPv4 test and the civil-date
 * day count. A final sweep runs the comment, cloud and host steps over every corpus file and
 * checks the invariants each finding must hold.
 */
#include "recon/comments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/loader.h"
#include "core/support/corpus.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"
#include "recon/cloud.h"
#include "recon/common.h"
#include "recon/hosts.h"
#include "url/text_patterns.h"
#include "util/unicode.h"

namespace korvex::recon {
namespace {

using testing::corpus_files;
using testing::default_config;
using testing::parse_english;
using testing::read_decoded;
using testing::recon_notes_locale;

// The report date every age note is measured from, unless a case supplies its own.
constexpr ReportDate kReference{2026, 3, 9};

// "kind|value|line|note" per finding, "-" for an absent note.
std::vector<std::string> rows(const std::vector<CommentFinding>& findings) {
  std::vector<std::string> out;
  for (const CommentFinding& f : findings) {
    out.push_back(f.kind + "|" + f.value + "|" + std::to_string(f.line) + "|" + f.note.value_or("-"));
  }
  return out;
}

// Passing nullopt as the date turns the age notes off, so a date finding then comes back with no
// note.
std::vector<std::string> findings_of(std::string_view text, std::optional<ReportDate> date = kReference) {
  return rows(comment_findings(ReconInput(parse_english(text)), default_config(), recon_notes_locale(), date));
}

TEST(CommentFindings, KindsValuesAndNotes) {
  struct Case {
    std::string_view text;
    std::vector<std::string> expected;
  };
  // Age notes, traced through the cases: a date 365 days before the reference gets no note, and
  // one a day earlier gets "1 year old". Any later date is "ahead", counted in days up to 365 and
  // in years from 366. A date 794 days back reads "2 years old". Among the IP cases, 172.32.x and
  // 169.1.x count as public.
  const Case cases[] = {
      {"# Maintained by Ada Quill on 2024-01-05",
       {"person|Ada Quill|1|-", "date|2024-01-05|1|2 years old"}},
      {"# Updated by the SEO team", {}},
      // The name pattern can take only the blanks before a comma: no person.
      {"# updated by   , x", {}},
      {"# maintained by:  ; ok", {}},
      {"# maintained by ada@example.com", {"email|ada@example.com|1|-"}},
      {"# See PROJ-1234 and UTF-8, not proj-12", {"ticket|PROJ-1234|1|-"}},
      {"# Fixed in ticket #4521", {"ticket|ticket #4521|1|-"}},
      // Keys before ticket words, whatever their places in the comment.
      {"# issue 77 is ABC-9", {"ticket|ABC-9|1|-", "ticket|issue 77|1|-"}},
      {"# 2026-03-10 2027-03-09 2027-03-10 2028-09-09",
       {"date|2026-03-10|1|1 day ahead: an upcoming launch or embargo",
        "date|2027-03-09|1|365 days ahead: an upcoming launch or embargo",
        "date|2027-03-10|1|1 year ahead: an upcoming launch or embargo",
        "date|2028-09-09|1|3 years ahead: an upcoming launch or embargo"}},
      {"# 2025-03-09 2026-03-09 2025-03-08",
       {"date|2025-03-09|1|-", "date|2026-03-09|1|-", "date|2025-03-08|1|1 year old"}},
      // ISO dates, then numeric, then text dates.
      {"# Q3 2030, 05/03/2025 and 2020-01-01",
       {"date|2020-01-01|1|6 years old", "date|05/03/2025|1|-", "date|Q3 2030|1|-"}},
      {"# 10.1.2.3 172.16.0.1 169.254.1.1 172.32.0.1 169.1.1.1 127.0.0.1 192.168.1.1",
       {"ip|10.1.2.3|1|private range", "ip|172.16.0.1|1|private range", "ip|169.254.1.1|1|private range",
        "ip|172.32.0.1|1|public address", "ip|169.1.1.1|1|public address", "ip|127.0.0.1|1|private range",
        "ip|192.168.1.1|1|private range"}},
      {"# see https://Example.com/a and https://example.com/a.", {"url|https://example.com/a|1|-"}},
      {"# Cloudflare and cloudflare, then Fastly", {"vendor|Cloudflare|1|-", "vendor|Fastly|1|-"}},
      {"# Hidden until the relaunch", {"note|hidden|1|-"}},
      {"# nothing to see here", {}},
      {"Disallow: /private", {}},
  };
  // The two URL mentions give one finding because the host is lower-cased and the trailing full
  // stop trimmed; a repeated vendor likewise appears once, under its first spelling.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findings_of(c.text), c.expected);
  }
}

// Each text date flips from no note to a note between 365 and 366 days, which shows month-and-year
// text is read as the month's first day; quarter and slash dates stay unnoted even with a
// reference far later.
TEST(CommentFindings, TextDatesReadTheirDay) {
  // A reference 366 days after the date gets the one-year note, 365 days none:
  // that pins the date each comment is read as.
  struct Case {
    std::string_view text;
    ReportDate reference;
    bool noted;
  };
  const Case cases[] = {
      {"# March 5th, 2025", {2026, 3, 6}, true},   {"# March 5th, 2025", {2026, 3, 5}, false},
      {"# Sept 2025", {2026, 9, 2}, true},          {"# Sept 2025", {2026, 9, 1}, false},
      {"# 31 Dec 2024", {2026, 1, 1}, true},        {"# 31 Dec 2024", {2025, 12, 31}, false},
      {"# Q3 2025", {2040, 1, 1}, false},           {"# 05/03/2025", {2040, 1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.reference.year) + "-" +
                 std::to_string(c.reference.month) + "-" + std::to_string(c.reference.day));
    const auto findings = comment_findings(ReconInput(parse_english(c.text)), default_config(), recon_notes_locale(), c.reference);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "date");
    EXPECT_EQ(findings[0].note.has_value(), c.noted);
  }
}

TEST(CommentFindings, OrderRepeatsAndReferenceDate) {
  const std::string_view text =
      "User-agent: *\n"
      "# ops 10.0.0.1\n"
      "Disallow: /a # Cloudflare\n"
      "# Cloudflare\n"
      "\n"
      "# 2024-01-05\n";
  // Kinds order the list before lines do, so the date on the last line leads. The vendor written
  // after a rule still counts, and the same vendor on two lines gives two findings.
  EXPECT_EQ(findings_of(text), (std::vector<std::string>{
                                   "date|2024-01-05|6|2 years old",
                                   "ip|10.0.0.1|2|private range",
                                   "vendor|Cloudflare|3|-",
                                   "vendor|Cloudflare|4|-",
                               }));
  // Without a report date no date is noted; an IP address always is.
  EXPECT_EQ(findings_of(text, std::nullopt)[0], "date|2024-01-05|6|-");
  // The comment is the whole comment text of its line.
  EXPECT_EQ(comment_findings(ReconInput(parse_english(text)), default_config(), recon_notes_locale(), kReference)[2].comment, "Cloudflare");
}

TEST(CommentFindings, SortKeepsDiscoveryOrderWithinKindAndLine) {
  std::vector<CommentFinding> findings = {
      {"custom", "z", 1, "", {}}, {"note", "n", 1, "", {}},   {"url", "u", 9, "", {}},
      {"email", "b", 5, "", {}},  {"email", "a", 5, "", {}},  {"email", "c", 2, "", {}},
  };
  // Email, url and note rank ahead of an unknown kind, and lines order findings within a kind.
  // Findings with equal kind and line keep their input order, so b stays ahead of a.
  sort_comment_findings(findings);
  std::vector<std::string> values;
  for (const auto& f : findings) values.push_back(f.value);
  EXPECT_EQ(values, (std::vector<std::string>{"c", "b", "a", "u", "n", "z"}));
}

TEST(CommentFindings, UserPatternsWithoutGroupsAreSkipped) {
  const auto config = load_config(R"(
[recon.comments]
person = 'by \w+'
jira = '[A-Z]+-\d+'
vendors = 'acme'
notes = 'todo'
iso_date = '\d{4}-\d\d-\d\d'
)");
  ASSERT_TRUE(config) << config.error();
  const auto findings =
      rows(comment_findings(ReconInput(parse_english("# todo: by Ada, ABC-1, acme, 2020-01-01")), **config, recon_notes_locale(), kReference));
  // The person, ticket, vendor and note patterns here have no capture group, so none of them
  // yields a finding; the date still does.
  EXPECT_EQ(findings, (std::vector<std::string>{"date|2020-01-01|1|-"}));
}

TEST(UrlsInText, TrimsPunctuationAndKeepsFirstOfEach) {
  std::vector<std::string> hrefs;
  // Trailing "?!," and "." are cut and hosts lower-cased. The later repeat of the first address is
  // dropped, an address broken by a blank is kept up to the blank, and one with no host is
  // skipped.
  for (const Url& url : urls_in_text("a http://A.example/x?!, b https://b.example. http://a.example/x "
                                     "https://bad host https://:80 HTTPS://c.example/")) {
    hrefs.push_back(url.href());
  }
  EXPECT_EQ(hrefs, (std::vector<std::string>{"http://a.example/x", "https://b.example/", "https://bad/",
                                             "https://c.example/"}));
}

TEST(IsPrivateIpv4, RangesAndShapes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"10.0.0.1", true},        {"127.1.2.3", true},      {"169.254.0.9", true},   {"169.253.0.9", false},
      {"172.16.0.1", true},      {"172.31.9.9", true},     {"172.15.0.1", false},   {"172.32.0.1", false},
      {"192.168.0.1", true},     {"192.169.0.1", false},   {"8.8.8.8", false},      {"10.0.0", false},
      {"10.0.0.1.5", false},     {"+10.0.0.1", true},      {"10.x.0.0.1", true},    {"99999999999.0.0.1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Each range is pinned at its edges: 169.253 and 172.15 sit just outside, while 172.31 sits
    // just inside.
    EXPECT_EQ(is_private_ipv4(text), expected);
  }
}

TEST(DaysFromCivil, KnownDays) {
  struct Case {
    std::int32_t y;
    std::uint32_t m, d;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},  {2000, 3, 1, 11017},     {2024, 2, 29, 19782},
      {2024, 2, 30, 19783},  {1600, 1, 1, -135140}, {-1, 12, 31, -719529},
  };
  // Days count from the Unix epoch and are negative before it. An impossible day such as February
  // 30 runs on to the next count, one past the leap day's 19782.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
  }
  // 794 is the age behind the "2 years old" note in the first notes case.
  EXPECT_EQ(days_from_civil(2026, 3, 9) - days_from_civil(2024, 1, 5), 794);
  // Extreme inputs stay within 64-bit arithmetic.
  EXPECT_LT(days_from_civil(INT32_MIN, 0, 0), 0);
  EXPECT_GT(days_from_civil(INT32_MAX, UINT32_MAX, UINT32_MAX), 0);
}

// Every real file goes through the comment, cloud and host steps; each finding
// points at a line of its file, and the one-pass domain scan finds what its
// pattern finds in every comment.
TEST(ReconStepsCorpus, EveryFileRunsThrough) {
  const auto corpus = corpus_files();
  std::size_t files = 0;
  for (const std::filesystem::path& path : corpus) {
    SCOPED_TRACE(path.filename().string());
    const ParsedRobots doc = parse_english(read_decoded(path));
    const std::uint32_t last_line = static_cast<std::uint32_t>(doc.lines.size());
    ++files;
    // For every comment, the one-pass scan must return exactly the group-1 spans the domain regex
    // finds, in the same order.
    for (const CommentLine& comment : collect_comments(doc)) {
      std::vector<detail::TextSpan> expected;
      for (const RegexMatch& m : domain_in_text_regex().find_all(comment.text)) {
        expected.push_back({m.groups[1]->start, m.groups[1]->end});
      }
      ASSERT_EQ(detail::domain_names_in_text(comment.text), expected) << comment.text;
    }
    // Each comment finding must point at a real line, from one up to the line count, and carry a
    // value with no surrounding blanks.
    for (const CommentFinding& f : comment_findings(ReconInput(doc), default_config(), recon_notes_locale(), kReference)) {
      ASSERT_GE(f.line, 1u);
      ASSERT_LE(f.line, last_line);
      ASSERT_EQ(f.value, unicode::trim(f.value));
    }
    // Every cloud finding needs a risk text, whatever its kind.
    for (const CloudFinding& f : cloud_findings(ReconInput(doc), default_config(), recon_notes_locale())) {
      ASSERT_LE(f.line, last_line);
      ASSERT_FALSE(f.risk.empty());
    }
    // Each host the host step reports must name at least one source and be all lower case.
    const ReconHosts hosts = find_hosts(ReconInput(doc), "https://www.example.com/", default_config(), recon_notes_locale());
    for (const HostFinding& h : hosts.hosts) {
      ASSERT_FALSE(h.sources.empty());
      ASSERT_EQ(h.host, unicode::to_lower(h.host));
    }
  }
  // The minimum file count makes an empty or missing corpus fail instead of passing with nothing
  // checked.
  EXPECT_GE(files, testing::kMinCorpusFiles);
}

}  // namespace
}  // namespace korvex::recon
