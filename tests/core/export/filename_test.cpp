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
      {"https://-x-.test/", "\u00e9t\u00e9-2024-01-01T", "x-test-robots-audit-\u00e9t\u00e9-2024-0"},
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

}  // namespace
}  // namespace korvex
