#include "url/url_util.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvex {
namespace {

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// Empty labels count, so "1..2.3" has four labels and an address test can
// refuse it.
TEST(SplitDots, KeepsEmptyLabels) {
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
    EXPECT_EQ(split_dots(c.text), c.labels);
  }
}

TEST(RegistrableDomain, CutsToTheLabelsAfterTheSuffix) {
  const TextCase cases[] = {
      {"Shop.Example.CO.UK", "example.co.uk"},  // four labels under a listed suffix
      {"example.co.uk", "example.co.uk"},
      {"a.b.example.com", "example.com"},  // four labels under a plain top-level domain
      {"deep.site.example.com.au", "example.com.au"},
      {"co.uk", "co.uk"},  // a listed suffix itself: two labels, whole
      {"LOCALHOST", "localhost"},
      {"www.example.com.", "com."},  // the empty last label counts
      {"192.168.1.10", "1.10"},
      {"B\xc3\x9c" "CHER.\xc3\x84" "RGER.DE", "\xc3\xa4rger.de"},  // Unicode lower-casing
      {"x.example.co.ukk", "co.ukk"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(registrable_domain(c.input), c.expected);
  }
}

TEST(NormalizeHost, LowerCasesAndDropsOneLeadingWww) {
  const TextCase cases[] = {
      {"WWW.Example.com", "example.com"},
      {"www.www.example.com", "www.example.com"},
      {"www.", ""},
      {"www", "www"},
      {"WWW", "www"},
      {"wwwexample.com", "wwwexample.com"},
      {"shop.www.example.com", "shop.www.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(normalize_host(c.input), c.expected);
  }
}

TEST(IsHttpUrl, ComparesTheSchemeWithoutCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"HTTP://example.com", true}, {"http://", true},   {"hTTpS://a/b", true},
      {"http:/example.com", false}, {"ftp://a", false},  {" http://a", false},
      {"https:", false},            {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(is_http_url(text), expected);
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LooksLikeHtml, ReadsOnlyTheStartOfTheBody) {
  const std::pair<std::string, bool> cases[] = {
      {" \n\t<!DOCTYPE HTML>\n<html><body>", true},
      {"<htmlfoo", true},  // no word boundary needed
      {"\xc2\xa0\xe2\x80\x83<HTML>", true},  // Unicode white space before it
      {"<?xml version=\"1.0\"?>\n<urlset><url>/a</url></urlset>", false},
      {"<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>", true},
      {"User-agent: *\nDisallow: /", false},
      {"\xef\xbb\xbf<html><body>", false},  // a byte-order mark is not white space
      {"<htm", false},
      {"<!doctype htm", false},
      {"", false},
      {"\xff<html>", false},
      // The first 2000 characters, counted as characters, not bytes.
      {"<?xml" + repeat("\xc3\xa9", 1990) + "<html", true},
      {"<?xml" + repeat("\xc3\xa9", 1991) + "<html", false},
      {repeat(" ", 2000) + "<html>", false},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_EQ(looks_like_html(body), expected);
  }
}

TEST(UrlPathAndQuery, KeepsAnEmptyQueryAndDropsTheFragment) {
  const TextCase cases[] = {
      {"http://example.com/a?", "/a?"},
      {"http://example.com/a?x=1#frag", "/a?x=1"},
      {"http://example.com/a#frag?x", "/a"},
      {"https://example.com", "/"},
      {"http://example.com/a b/../c d", "/c%20d"},
      {"foo:bar?x", "bar?x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url_path_and_query(*url), c.expected);
  }
}

TEST(ListContains, ComparesByteForByte) {
  const std::vector<std::string> list = {"Search", "q"};
  EXPECT_TRUE(list_contains("Search", list));
  EXPECT_TRUE(list_contains("q", list));
  EXPECT_FALSE(list_contains("search", list));
  EXPECT_FALSE(list_contains(" q", list));
  EXPECT_FALSE(list_contains("q", std::vector<std::string>{}));
}

TEST(LineText, WritesTheNumberOrNothing) {
  EXPECT_EQ(line_text(7), "7");
  EXPECT_EQ(line_text(std::nullopt), "");
}

}  // namespace
}  // namespace korvex
