// The small pieces of the audit command: timestamps and the order of the
// summary's issue lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/audit.h"
#include "cli/clock.h"
#include "cli/summary.h"

namespace korvex::cli {
namespace {

// The cases cover the epoch, a second before it that still prints as the epoch, the leap days of
// 2000 and 2024 with the second after one, the year 2100, and the step from four-digit to
// five-digit years.
TEST(UtcTimestamp, CivilDates) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {1709251199, "2024-02-29T23:59:59.000Z"},
      {1709251200, "2024-03-01T00:00:00.000Z"},
      {4102444800, "2100-01-01T00:00:00.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(utc_timestamp_at(c.seconds), c.text);
  }
  // Only the width is checked for the current time: 24 characters, as in every four-digit-year
  // case above.
  EXPECT_EQ(utc_timestamp().size(), 24u);
}

// Sets only the level, line and message; every other member of Issue stays as default-constructed.
Issue issue(Level level, std::optional<std::uint32_t> line, std::string message) {
  Issue i;
  i.level = level;
  i.line = line;
  i.message = std::move(message);
  return i;
}

// The expected order drops the info, puts errors before warnings, numbered lines ascending before
// lineless ones, and keeps input order among equals (w3 before w3b, w-a before w-b).
TEST(Summary, IssueOrder) {
  const std::vector<Issue> issues = {
      issue(Level::warning, 12, "w12"), issue(Level::info, 1, "i1"),     issue(Level::warning, 3, "w3"),
      issue(Level::error, std::nullopt, "e-"), issue(Level::warning, std::nullopt, "w-a"),
      issue(Level::error, 7, "e7"),      issue(Level::warning, 3, "w3b"), issue(Level::warning, std::nullopt, "w-b"),
  };
  std::vector<const Issue*> refs = collect_issue_refs(issues);
  sort_issues_for_summary(refs);
  std::vector<std::string> order;
  for (const Issue* i : refs) order.push_back(i->message);
  EXPECT_EQ(order, (std::vector<std::string>{"e7", "e-", "w3", "w3b", "w12", "w-a", "w-b"}));
}

// The numeric arguments appear in the header in order: errors, warnings, notes, security findings,
// then blocked over total.
TEST(Summary, Header) {
  EXPECT_EQ(format_summary_header("https://example.com/robots.txt", 1, 2, 3, 4, 5, 33),
            "https://example.com/robots.txt\n  errors 1, warnings 2, notes 3; security findings 4; "
            "AI training crawlers blocked 5/33\n\n");
}

}  // namespace
}  // namespace korvex::cli
