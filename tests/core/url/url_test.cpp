#include "url/url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/support/corpus.h"

namespace korvex {
namespace {

using namespace std::string_view_literals;

// Expected results are those of the WHATWG URL Standard (what browsers give).
struct ParseCase {
  std::string_view input;
  std::optional<std::string_view> href;  // nullopt: must be rejected
};

constexpr std::optional<std::string_view> kFails = std::nullopt;

const ParseCase kAbsolute[] = {
    // Scheme and host case, default ports.
    {"http://example.com", "http://example.com/"},
    {"HTTP://EXAMPLE.COM/Path", "http://example.com/Path"},
    {"https://example.com:443/", "https://example.com/"},
    {"http://example.com:80/a", "http://example.com/a"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"http://example.com:8080/a", "http://example.com:8080/a"},
    {"http://example.com:/", "http://example.com/"},
    {"http://example.com:0080/", "http://example.com/"},
    {"http://example.com:65535/", "http://example.com:65535/"},
    {"ws://a:80/", "ws://a/"},
    {"ftp://a:21/", "ftp://a/"},
    // Ports and hosts that browsers refuse.
    {"http://example.com:65536/", kFails},
    {"http://example.com:99999999999999999999999/", kFails},
    {"http://example.com:8a/", kFails},
    {"http://", kFails},
    {"http:///", kFails},
    {"http://user@/", kFails},
    {"http://exa mple.com", kFails},
    {"http://a%20b.com/", kFails},
    {"http://a<b/", kFails},
    {"http://a%zzb/", kFails},
    {"http://%ff.com/", kFails},
    {"http://a\0b/"sv, kFails},
    {"", kFails},
    {"/relative", kFails},
    {"//host/only", kFails},
    {"1http://a/", kFails},
    // Trimming and removal of tabs and line breaks.
    {"  http://example.com/a  ", "http://example.com/a"},
    {"\x01http://example.com/\x1f", "http://example.com/"},
    {"ht\ttp://exa\nmple.com/a\rb", "http://example.com/ab"},
    // Backslashes and missing or extra slashes in http(s).
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"http:example.com/a", "http://example.com/a"},
    {"http:////example.com///a", "http://example.com///a"},
    {"http://example.com/a?b\\c", "http://example.com/a?b\\c"},
    // Dot segments, also percent-encoded ones.
    {"http://example.com/a/./b/../c", "http://example.com/a/c"},
    {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
    {"http://example.com/a/.%2e", "http://example.com/"},
    {"http://example.com/%2e/a", "http://example.com/a"},
    {"http://example.com/../../x", "http://example.com/x"},
    {"http://example.com/a/..", "http://example.com/"},
    {"http://example.com/a/...", "http://example.com/a/..."},
    // Percent-encoding: added per component, existing escapes left alone.
    {"http://example.com/a b\"<>`{}^|", "http://example.com/a%20b%22%3C%3E%60%7B%7D%5E|"},
    {"http://example.com/%7e%zz%", "http://example.com/%7e%zz%"},
    {"http://example.com/\xc3\xbc?\xc3\xbc#\xc3\xbc", "http://example.com/%C3%BC?%C3%BC#%C3%BC"},
    {"http://example.com/\xff", "http://example.com/%EF%BF%BD"},
    {"http://example.com/?a b\"'<>`", "http://example.com/?a%20b%22%27%3C%3E`"},
    {"foo://example.com/?a'b", "foo://example.com/?a'b"},
    {"http://example.com/#a b\"<>`'", "http://example.com/#a%20b%22%3C%3E%60'"},
    // Absent and empty query and fragment.
    {"http://a/?", "http://a/?"},
    {"http://a/#", "http://a/#"},
    {"http://a/?#", "http://a/?#"},
    {"http://a?b#c?d", "http://a/?b#c?d"},
    // International and percent-encoded domain names.
    {"http://B\xc3\xbc" "cher.DE/", "http://xn--bcher-kva.de/"},
    {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},
    {"http://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85"
     "\xe3\x80\x82" "com/",
     "http://example.com/"},
    {"http://%41%42.com/", "http://ab.com/"},
    {"http://%EF%BB%BFa.com/", "http://a.com/"},  // a byte-order mark is ignored
    {"http://\xf0\x9f\x92\xa9.la/", "http://xn--ls8h.la/"},
    {"http://ex%41mple.com", "http://example.com/"},
    {"HTTP://XN--BCHER-KVA.DE/", "http://xn--bcher-kva.de/"},
    {"http://xn--/", kFails},
    // Joiners out of context and bidirectional breaches are refused, not
    // dropped or let through into another host name.
    {"http://a\xe2\x80\x8d" "b.com/", kFails},  // a, zero width joiner, b
    {"http://a\xe2\x80\x8c" "b.com/", kFails},  // a, zero width non-joiner, b
    {"http://xn--ab-j1t.com/", kFails},          // the same name already in ASCII form
    {"http://\xd9\xa1\xd9\xa2.com/", kFails},     // a label that begins with Arabic digits
    {"http://a\xd9\x84.com/", kFails},            // Latin and Arabic letters in one label
    {"http://\xd9\x84\xd8\xa7.com/", "http://xn--mgb1d.com/"},
    {"http://\xe1\x84\x80.com/", "http://xn--ypd.com/"},  // an old Hangul letter
    {"http://example.com./", "http://example.com./"},
    {"http://a..b/", "http://a..b/"},
    // IPv4 in all its spellings.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://0300.0250.0.1/", "http://192.168.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://4294967296/", kFails},
    {"http://192.168.0.257/", kFails},
    {"http://1.2.3.4.5/", kFails},
    {"http://1.2.3.09/", kFails},
    {"http://1..2/", kFails},
    {"http://example.1/", kFails},
    // IPv6.
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"https://[::1]", "https://[::1]/"},
    {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[::1.2.3.4]/", "http://[::102:304]/"},
    {"http://[::127.0.0.1.]/", kFails},
    {"http://[::1/", kFails},
    {"http://[1::2::3]/", kFails},
    {"http://[g::1]/", kFails},
    {"http://[1:2:3:4:5:6:7:8:9]/", kFails},
    // User information.
    {"http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/"},
    {"http://@example.com/", "http://example.com/"},
    {"http://:@example.com", "http://example.com/"},
    {"http://a@b@c/", "http://a%40b@c/"},
    // Other schemes.
    {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
    {"data:text/plain,a b", "data:text/plain,a b"},
    {"non-special:opaque  ?hi", "non-special:opaque %20?hi"},
    {"foo://Example.COM/A", "foo://Example.COM/A"},
    {"foo://", "foo://"},
    {"foo:/a/../b", "foo:/b"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    {"foo://a b/", kFails},
    {"file:///C:/a/../../b", "file:///C:/b"},
    {"file://localhost/etc", "file:///etc"},
    {"file://C|/x", "file:///C:/x"},
    {"file:", "file:///"},
};

TEST(Url, ParsesAbsoluteAddressesAsBrowsersDo) {
  for (const auto& c : kAbsolute) {
    SCOPED_TRACE(std::string(c.input));
    auto url = Url::parse(c.input);
    if (!c.href) {
      if (url.ok()) {
        ADD_FAILURE() << "accepted as " << url->href();
      } else {
        EXPECT_FALSE(url.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), *c.href);
    // The serialisation is a fixed point.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

const ParseCase kRelative[] = {
    // Base "http://a/b/c/d;p?q".
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g/"},
    {"?y", "http://a/b/c/d;p?y"},
    {"?", "http://a/b/c/d;p?"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../../../g", "http://a/g"},
    {"\\g", "http://a/g"},
    {"\\\\host\\p", "http://host/p"},
    {"http:g", "http://a/b/c/g"},
    {"https:g", "https://g/"},
    {"  /robots.txt\n", "http://a/robots.txt"},
    {"//[::1]:443/x", "http://[::1]:443/x"},
    {"HTTPS://Other.Example:443/x", "https://other.example/x"},
    {"//", kFails},
    {"//exa mple/", kFails},
};

TEST(Url, ResolvesReferencesAgainstABase) {
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  for (const auto& c : kRelative) {
    SCOPED_TRACE(std::string(c.input));
    auto url = base->join(c.input);
    if (!c.href) {
      if (url.ok()) {
        ADD_FAILURE() << "accepted as " << url->href();
      }
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), *c.href);
  }
}

TEST(Url, BaseWithOpaquePathTakesOnlyAFragment) {
  auto base = Url::parse("mailto:x@example.com");
  ASSERT_TRUE(base.ok());
  EXPECT_FALSE(base->join("y").ok());
  auto frag = base->join("#f");
  ASSERT_TRUE(frag.ok());
  EXPECT_EQ(frag->href(), "mailto:x@example.com#f");
}

struct PartsCase {
  std::string_view input;
  std::string_view scheme;
  std::optional<std::string_view> host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

const PartsCase kParts[] = {
    {"http://Example.com:8080/a/b?x=1#top", "http", "example.com", 8080, "/a/b", "x=1", "top"},
    {"https://example.com:443", "https", "example.com", std::nullopt, "/", std::nullopt,
     std::nullopt},
    {"http://a/p?", "http", "a", std::nullopt, "/p", "", std::nullopt},
    {"http://a/p#", "http", "a", std::nullopt, "/p", std::nullopt, ""},
    {"http://[0:0::1]/", "http", "[::1]", std::nullopt, "/", std::nullopt, std::nullopt},
    {"mailto:x@y?subject=hi", "mailto", std::nullopt, std::nullopt, "x@y", "subject=hi",
     std::nullopt},
    {"file:///etc/hosts", "file", "", std::nullopt, "/etc/hosts", std::nullopt, std::nullopt},
    {"foo://h:1", "foo", "h", 1, "", std::nullopt, std::nullopt},
};

// Addresses parsed again and again, more of them than the per-thread memory
// of recent answers holds, interleaved: every answer is the first one.
TEST(Url, RepeatedParsesGiveTheSameAnswer) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 12; ++i) inputs.push_back("https://h" + std::to_string(i) + ".test/p?q=" + std::to_string(i));
  inputs.push_back("no scheme");
  inputs.push_back("https://[::1");
  inputs.push_back(std::string(3000, 'a'));
  const auto answer = [](const std::string& input) {
    const Result<Url> url = Url::parse(input);
    return url ? url->href() : "error: " + url.error();
  };
  std::vector<std::string> first;
  for (const std::string& input : inputs) first.push_back(answer(input));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < inputs.size(); i += 1 + static_cast<std::size_t>(round)) {
      EXPECT_EQ(answer(inputs[i]), first[i]) << inputs[i];
      EXPECT_EQ(answer(inputs[i]), first[i]) << inputs[i];
    }
  }
  EXPECT_EQ(first[0], "https://h0.test/p?q=0");
  EXPECT_TRUE(first[12].starts_with("error: "));
}

TEST(Url, ExposesItsParts) {
  for (const auto& c : kParts) {
    SCOPED_TRACE(std::string(c.input));
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
  auto info = Url::parse("http://us%20er:p@ss@h/");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->username(), "us%20er");
  EXPECT_EQ(info->password(), "p%40ss");
}

// The value of every line of the real robots.txt files, as an address and as
// a reference against a base: hostile input must come back as a value, never
// a crash.
TEST(Url, SurvivesEveryLineOfTheCorpus) {
  const auto corpus = testing::corpus_files();
  auto base = Url::parse("https://example.com/dir/robots.txt");
  ASSERT_TRUE(base.ok());
  std::size_t parsed = 0;
  std::unordered_set<std::string> seen;  // common lines are parsed once
  for (const std::filesystem::path& path : corpus) {
    std::istringstream text(testing::read_bytes(path));
    std::string line;
    while (std::getline(text, line)) {
      const std::size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
      if (!seen.insert(value).second) continue;
      if (auto url = Url::parse(value); url.ok()) {
        ++parsed;
        EXPECT_FALSE(url->href().empty());
      }
      if (auto url = base->join(value); url.ok()) {
        EXPECT_FALSE(url->href().empty());
      }
    }
  }
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace korvex
