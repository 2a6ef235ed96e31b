// Hosts named in a robots.txt (where each was seen, its relation to the site,
// its environment label, the order) and rule paths that look like another
// environment.

#include "recon/hosts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/loader.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"
#include "url/text_patterns.h"

namespace korvex::recon {
namespace {

using testing::default_config;
using testing::parse_english;
using testing::recon_notes_locale;

// "host|relation|env|line:source:text;..." per finding, "-" for no env.
std::vector<std::string> rows(const std::vector<HostFinding>& hosts) {
  std::vector<std::string> out;
  for (const HostFinding& h : hosts) {
    std::string row = h.host + "|" + h.relation + "|" + h.env.value_or("-") + "|";
    for (const HostSource& s : h.sources) row += std::to_string(s.line) + ":" + s.source + ":" + s.text + ";";
    out.push_back(row);
  }
  return out;
}

// Runs find_hosts over the parsed text with the default config and keeps only its host list, in
// the row format above; site_url may be absent.
std::vector<std::string> hosts_of(std::string_view text, std::optional<std::string_view> site_url) {
  return rows(find_hosts(ReconInput(parse_english(text)), site_url, default_config(), recon_notes_locale()).hosts);
}

constexpr std::string_view kFile =
    "Sitemap: https://www.example.com/sitemap.xml\n"                          // 1
    "Sitemap: /relative.example.org/sitemap.xml\n"                            // 2
    "Host: https://Shop.Example.com/path\n"                                   // 3
    "User-agent: *\n"                                                         // 4
    "Disallow: http://staging.example.com/private\n"                          // 5
    "Allow: /index.php\n"                                                     // 6
    "# mail admin@mail.example.org; see https://cdn.example.net/x or cdn.example.net, index.php, 3.14.example\n"  // 7
    "# http://10.0.0.5/admin http://8.8.8.8/\n"                               // 8
    "Sitemap: https://example.com/s.xml\n";                                   // 9

// Comment sources quote the comment text without its leading "# ".
constexpr std::string_view kLine7 =
    "mail admin@mail.example.org; see https://cdn.example.net/x or cdn.example.net, index.php, 3.14.example";

TEST(FindHosts, WithoutSiteEveryHostIsExternal) {
  const std::string c7 = "7:comment:" + std::string(kLine7) + ";";
  const std::vector<std::string> expected = {
      "10.0.0.5|ip|private IP|8:comment:http://10.0.0.5/admin http://8.8.8.8/;",
      "cdn.example.net|external|cdn|" + c7,
      "staging.example.com|external|staging|5:Disallow:http://staging.example.com/private;",
      "8.8.8.8|ip|-|8:comment:http://10.0.0.5/admin http://8.8.8.8/;",
      "example.com|external|-|9:Sitemap:https://example.com/s.xml;",
      "shop.example.com|external|-|3:Host:https://Shop.Example.com/path;",
      "www.example.com|external|-|1:Sitemap:https://www.example.com/sitemap.xml;",
  };
  EXPECT_EQ(hosts_of(kFile, std::nullopt), expected);
  // A site address that does not parse is the same as none.
  EXPECT_EQ(hosts_of(kFile, "not an address"), expected);
}

TEST(FindHosts, SiteHostAndItsSubdomains) {
  const std::string c7 = "7:comment:" + std::string(kLine7) + ";";
  EXPECT_EQ(hosts_of(kFile, "https://www.example.com/"),
            (std::vector<std::string>{
                "10.0.0.5|ip|private IP|8:comment:http://10.0.0.5/admin http://8.8.8.8/;",
                "cdn.example.net|external|cdn|" + c7,
                "staging.example.com|subdomain|staging|5:Disallow:http://staging.example.com/private;",
                "8.8.8.8|ip|-|8:comment:http://10.0.0.5/admin http://8.8.8.8/;",
                "shop.example.com|subdomain|-|3:Host:https://Shop.Example.com/path;",
            }));
}

TEST(FindHosts, HostDirectiveAndSourcesPerLine) {
  struct Case {
    std::string_view text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Host: https://http://a.example.org/x", {"a.example.org|external|-|1:Host:https://http://a.example.org/x;"}},
      {"Host: http://https://a.example.org/x", {"https:|external|-|1:Host:http://https://a.example.org/x;"}},
      {"Host: Https://a.example.org", {"https:|external|-|1:Host:Https://a.example.org;"}},
      {"Host: HTTP://b.example.org:8080", {"b.example.org:8080|external|-|1:Host:HTTP://b.example.org:8080;"}},
      {"Host: https:///", {}},
      {"User-agent: *\nDisallow: http://a.example.org/ # a.example.org\n# see a.example.org\n",
       {"a.example.org|external|-|2:Disallow:http://a.example.org/;2:comment:a.example.org;3:comment:see "
        "a.example.org;"}},
      {"# A.Example.Org and a.example.org\n",
       {"a.example.org|external|-|1:comment:A.Example.Org and a.example.org;"}},
      // Labels of the subdomain part first, then any label through the fallback.
      {"# dev-api.shop.example.co.uk www.beta.example.com mydevices.com www.staging.com",
       {"dev-api.shop.example.co.uk|external|dev-api|1:comment:dev-api.shop.example.co.uk www.beta.example.com "
        "mydevices.com www.staging.com;",
        "mydevices.com|external|mydevices|1:comment:dev-api.shop.example.co.uk www.beta.example.com "
        "mydevices.com www.staging.com;",
        "www.beta.example.com|external|beta|1:comment:dev-api.shop.example.co.uk www.beta.example.com "
        "mydevices.com www.staging.com;",
        "www.staging.com|external|staging|1:comment:dev-api.shop.example.co.uk www.beta.example.com "
        "mydevices.com www.staging.com;",
        }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hosts_of(c.text, std::nullopt), c.expected);
  }
}

// The one-pass domain scan against the pattern it stands in for: made-up
// texts over an alphabet of label characters, separators, word characters and
// the two non-ASCII characters that match [a-z] without regard to case, and
// the comment lines of every real file.
std::vector<detail::TextSpan> regex_domains(std::string_view text) {
  std::vector<detail::TextSpan> out;
  for (const RegexMatch& m : domain_in_text_regex().find_all(text)) {
    // Only the span of capture group 1 is kept, so the comparison covers the name and not the text
    // the pattern consumes around it.
    out.push_back({m.groups[1]->start, m.groups[1]->end});
  }
  return out;
}

TEST(DomainNamesInText, SameMatchesAsThePattern) {
  // "." appears three times to make dots more frequent in the drawn texts.
  const std::vector<std::string> alphabet = {"a", "b", "Q", "x", "1", "9", ".", ".", ".", "-", "_", " ",
                                             "\xC5\xBF" /* long s */, "\xE2\x84\xAA" /* Kelvin */,
                                             "\xC3\xA9", "\xD9\xA1" /* Arabic-Indic one */, "\xCC\x81", "@"};
  // A fixed seed makes the drawn texts the same on every run, so a failure can be reproduced.
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper bits of the state are returned as the draw.
    return static_cast<std::size_t>(state >> 33);
  };
  int rounds_with_names = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Lengths run from 0 to 39 symbols.
    const std::size_t length = next() % 40;
    // Some rounds use few symbols so that long dotted runs come up.
    const std::size_t symbols = round % 3 == 0 ? 4 : alphabet.size();
    // With symbols at 4 only the first four entries are drawn, all label characters.
    for (std::size_t i = 0; i < length; ++i) text += alphabet[next() % symbols];
    // Every fifth text ends in ".com" so that names are likely.
    if (round % 5 == 0) text += ".com";
    SCOPED_TRACE(text);
    const auto spans = detail::domain_names_in_text(text);
    // ASSERT stops at the first mismatch, with the trace showing the text that caused it.
    ASSERT_EQ(spans, regex_domains(text));
    if (!spans.empty()) ++rounds_with_names;
  }
  // Guards against a vacuous test: more than 2000 of the 20000 texts must hold at least one name.
  EXPECT_GT(rounds_with_names, 2000);
  // Fixed edges: long endings, "_" and "-" in and around labels, a name of digits only, an
  // embedded NUL, which needs the explicit length 11 since a plain literal would end at it, and a
  // leading invalid byte.
  const std::string_view fixed[] = {
      "www.example.com", "example.com.a1", "a1.a1.a1.com", "x.abcdefghijk", "x.abcdefghij", "x.ab_c", "x.ab-c",
      "-a.com", "a-.com", "a--b.com", "1.2.3", std::string_view("a.com\0b.org", 11), "\xFF" "a.com",
  };
  for (std::string_view text : fixed) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::domain_names_in_text(text), regex_domains(text));
  }
  // Labels of 63 and 64 'a's sit either side of the DNS label limit; the scan must agree with the
  // pattern on both.
  const std::string long_label = std::string(63, 'a') + ".com " + std::string(64, 'a') + ".com";
  EXPECT_EQ(detail::domain_names_in_text(long_label), regex_domains(long_label));
  // A long dotted run with no name in it does not hide the name after it.
  std::string long_run;
  while (long_run.size() < 1980) long_run += "a1.";
  long_run += " example.com";
  const auto spans = detail::domain_names_in_text(long_run);
  EXPECT_EQ(spans, regex_domains(long_run));
  ASSERT_EQ(spans.size(), 1u);
  // The one span found starts at "example.com".
  EXPECT_EQ(long_run.substr(spans[0].start), "example.com");
}

TEST(FindEnvPaths, SegmentsHintsAndFirstPathWins) {
  const std::string_view text =
      "User-agent: *\n"                       // 1
      "Disallow: /staging/\n"                 // 2
      "Disallow: /v3\n"                       // 3
      "Disallow: /api/v3\n"                   // 4
      "Allow: /old-site/*\n"                  // 5
      "Disallow: https://x.example.com/dev/\n"  // 6
      "Disallow: /STAGING/\n"                 // 7
      "Disallow: /v\n"                        // 8
      "User-agent: b\n"                       // 9
      "Disallow: /staging/\n"                 // 10
      "Disallow: /shop/redesign-2024?x=1\n"   // 11
      "Disallow: /temp$\n";                   // 12
  const ParsedRobots doc = parse_english(text);
  const std::vector<EnvPath> expected = {
      {"/staging/", 2, "staging"}, {"/v3", 3, "v3"},
      {"/old-site/*", 5, "old-site"}, {"/STAGING/", 7, "staging"},
      {"/shop/redesign-2024?x=1", 11, "redesign-2024"}, {"/temp$", 12, "temp"},
  };
  EXPECT_EQ(find_env_paths(lowercased_rules(doc.groups), default_config()), expected);
  // find_hosts reports the same list in its paths field.
  EXPECT_EQ(find_hosts(ReconInput(doc), std::nullopt, default_config(), recon_notes_locale()).paths, expected);
}

}  // namespace
}  // namespace korvex::recon
