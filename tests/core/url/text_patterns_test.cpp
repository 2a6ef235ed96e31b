#include "url/text_patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvex {
namespace {

struct FindCase {
  std::string_view text;
  std::optional<std::string_view> found;  // nullopt: no match
};

TEST(UrlInTextRegex, FindsAddressesUpToTheirDelimiters) {
  const FindCase cases[] = {
      {"see (HTTPS://Example.com/a?b=1) now", "HTTPS://Example.com/a?b=1"},
      {"Sitemap: http://x.example/s.xml", "http://x.example/s.xml"},
      {"<a href=\"http://a.example/p\">", "http://a.example/p"},
      {"'http://a.example/p'", "http://a.example/p"},
      {"[http://a.example/p]", "http://a.example/p"},
      {"http://a.example/p<br>", "http://a.example/p"},
      {"http://a.example/p\xe3\x80\x80next", "http://a.example/p"},  // ideographic space
      {"http://", std::nullopt},
      {"ftp://a.example/", std::nullopt},
      {"http:/a.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto match = url_in_text_regex().find(c.text);
    ASSERT_EQ(match.has_value(), c.found.has_value());
    if (match) {
      EXPECT_EQ(match->group(c.text, 0), *c.found);
    }
  }
}

TEST(DomainInTextRegex, CapturesDomainNamesBetweenWordBoundaries) {
  const FindCase cases[] = {
      {"mail admin@Mail.Example.co.uk today", "Mail.Example.co.uk"},
      {"see index.php", "index.php"},  // file names match; callers filter extensions
      {"-bad-.example.org", "example.org"},
      {"a.b", std::nullopt},  // the last label needs two letters
      {"v1.2.3", std::nullopt},
      {"example.abcdefghijk", std::nullopt},  // an eleven-letter last label
      {"no domain here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto match = domain_in_text_regex().find(c.text);
    ASSERT_EQ(match.has_value(), c.found.has_value());
    if (match) {
      EXPECT_EQ(match->group(c.text, 1), *c.found);
    }
  }
}

TEST(VersionPrefixRegex, MatchesOnlyALeadingVersionNumber) {
  EXPECT_TRUE(version_prefix_regex().is_match("1.2"));
  EXPECT_TRUE(version_prefix_regex().is_match("10.04.lts"));
  EXPECT_FALSE(version_prefix_regex().is_match("v1.2"));
  EXPECT_FALSE(version_prefix_regex().is_match("12.x"));
  EXPECT_FALSE(version_prefix_regex().is_match("example.com"));
}

TEST(WordSets, HoldTheListedLowerCaseEntries) {
  EXPECT_EQ(file_extensions().size(), 47u);
  EXPECT_TRUE(file_extensions().contains("php"));
  EXPECT_TRUE(file_extensions().contains("webp"));
  EXPECT_FALSE(file_extensions().contains("PHP"));
  EXPECT_FALSE(file_extensions().contains("com"));
  EXPECT_EQ(two_level_suffixes().size(), 41u);
  EXPECT_TRUE(two_level_suffixes().contains("co.uk"));
  EXPECT_TRUE(two_level_suffixes().contains("com.sa"));
  EXPECT_FALSE(two_level_suffixes().contains("uk"));
}

}  // namespace
}  // namespace korvex
