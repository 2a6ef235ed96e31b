// The export file name: the host as a slug and the report date.

#include "export/filename.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

TEST(ReportFilename, SlugAndDate) {
  const struct {
    std::optional<std::string> site_url;
    std::string generated_at;
    std::string expected;
  } cases[] = {
      {std::nullopt, "1970-01-01T00:00:00.000Z", "pasted-robots-audit-1970-01-01"},
      {"https://Shop.Example-Store.test/", "2024-03-05T10:00:00.000Z", "shop-example-store-test-robots-audit-2024-03-05"},
      {"http://a--b..c/", "abc", "a-b-c-robots-audit-abc"},
      {"http://[::1]/", "2024-01-01", "1-robots-audit-2024-01-01"},
      {"https://-x-.test/", "\u00e9t\u00e9-2024-01-01T", "x-test-robots-audit--t--2024-0"},
      {"https://b\u00fccher.test/", "", "xn-bcher-kva-test-robots-audit-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Report r;
    r.source.site_url = c.site_url;
    r.generated_at = c.generated_at;
    EXPECT_EQ(report_filename(r), c.expected);
  }
}

// The date part comes from the caller's "now" as given; it is kept to ASCII
// letters, digits and "-" (each other character one "-"), so the name stays
// one plain file name whatever "now" holds.
TEST(ReportFilename, DatePartIsAPlainName) {
  const struct {
    std::string generated_at;
    std::string date;
  } cases[] = {
      {"2024-03-05T10:00:00.000Z", "2024-03-05"},
      {"1970-01-01T00:00:00.000Z", "1970-01-01"},
      {"abc", "abc"},
      {"", ""},
      {"../../etc/passwd", "------etc-"},
      {"..\\..\\x", "------x"},
      {"2024/03/05", "2024-03-05"},
      {"a b\tc\nd:e*f", "a-b-c-d-e-"},
      {std::string("x\0y", 3), "x-y"},
      {"\u00e9t\u00e9 \U0001F469\u200D\U0001F4BB!", "-t------"},
      {"$(rm -rf ~)", "--rm--rf--"},
      {"\xff\xfe", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generated_at);
    Report r;
    r.generated_at = c.generated_at;
    const std::string name = report_filename(r);
    EXPECT_EQ(name, "pasted-robots-audit-" + c.date);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace korvex
