// The "."-split the host and address readings share: empty labels count, so
// "1..2.3" has four labels and an address test can refuse it.

#include "recon/common.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace korvex::recon {
namespace {

TEST(DotLabels, KeepsEmptyLabels) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> labels;
  };
  const Case cases[] = {
      {"", {""}},
      {"example", {"example"}},
      {"www.example.com", {"www", "example", "com"}},
      {"1..2.3", {"1", "", "2", "3"}},
      {".a.", {"", "a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dot_labels(c.text), c.labels);
  }
}

}  // namespace
}  // namespace korvex::recon
