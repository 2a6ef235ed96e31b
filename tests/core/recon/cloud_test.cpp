// Cloud addresses from sitemaps, the Host directive, rules and comments: the
// provider that recognises each, the bucket its rule takes, the first-wins
// duplicate rule, and the host test the host step filters with.

#include "recon/cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/loader.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"

namespace korvex::recon {
namespace {

using testing::default_config;
using testing::english;
using testing::parse_english;

// Three providers that show the bucket rule forms on made-up host names.
constexpr std::string_view kProviders = R"(
[[recon.cloud.providers]]
provider = "Either"
kind = "storage"
host = '^(?:([a-z0-9]+)\.)?either\.test$'
bucket = 'host:1|segment:1'

[[recon.cloud.providers]]
provider = "Both"
kind = "cdn"
host = '^([a-z0-9]+)\.both\.test$'
bucket = 'host:1 + segment:1'

[[recon.cloud.providers]]
provider = "Whole"
kind = "vault"
host = '^[a-z]+\.whole\.test$'
bucket = 'host:0 + path:^/x/([^/]+)'

[[recon.cloud.providers]]
provider = "Nameless"
kind = "hosting"
host = 'nameless\.test$'

[[recon.cloud.providers]]
provider = "Shadowed"
kind = "hosting"
host = 'both\.test$'
)";

// Loads the provider table once and keeps the compiled configuration behind a pointer that is
// never deleted, so every test reads the same instance and it outlives other statics.
const CompiledConfig& fixture() {
  static const CompiledConfigPtr* const config = new CompiledConfigPtr(load_config(kProviders).value());
  return **config;
}

// "provider|host|bucket|url|line|source" per finding, "-" for no bucket.
std::vector<std::string> rows(const std::vector<CloudFinding>& findings) {
  // Flattening each finding to one string lets a single EXPECT_EQ compare the whole list and print
  // any difference field by field.
  std::vector<std::string> out;
  for (const CloudFinding& f : findings) {
    out.push_back(f.provider + "|" + f.host + "|" + f.bucket.value_or("-") + "|" + f.url + "|" +
                  std::to_string(f.line) + "|" + f.source);
  }
  return out;
}

TEST(MatchCloudProvider, BucketRules) {
  struct Case {
    std::string_view address;
    std::string expected;  // "provider|kind|host|bucket", or "" for no match
  };
  // Bucket forms, as the cases show them. "a|b" takes the first part that yields a value: for
  // Either, the host group, else the first path segment, else no bucket. "a + b" joins the parts
  // present with " / ": acct / box, or just acct. host:0 is the whole lower-cased host, and
  // path:^… adds that regex's group only when the path matches. A provider with no rule gives no
  // bucket.
  const Case cases[] = {
      {"https://media.either.test/a/b", "Either|storage|media.either.test|media"},
      {"https://EITHER.test/files/x", "Either|storage|either.test|files"},
      {"https://either.test/", "Either|storage|either.test|-"},
      {"https://either.test//", "Either|storage|either.test|-"},
      {"https://acct.both.test/box/y", "Both|cdn|acct.both.test|acct / box"},
      {"https://acct.both.test/", "Both|cdn|acct.both.test|acct"},
      {"https://a.whole.test/x/key", "Whole|vault|a.whole.test|a.whole.test / key"},
      {"https://a.whole.test/y", "Whole|vault|a.whole.test|a.whole.test"},
      {"https://my.nameless.test/b/c", "Nameless|hosting|my.nameless.test|-"},
      // acct.both.test above matches Shadowed too, yet Both comes first; this
      // host only Shadowed's pattern takes.
      {"https://x-y.both.test/", "Shadowed|hosting|x-y.both.test|-"},
      {"https://example.com/", ""},
      {"mailto:someone@either.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<Url> url = Url::parse(c.address);
    ASSERT_TRUE(url) << url.error();
    // Providers are tried in table order, and the first whose host pattern matches decides
    // provider, kind and bucket.
    const auto match = match_cloud_provider(*url, fixture());
    const std::string got =
        match ? match->provider + "|" + match->kind + "|" + match->host + "|" + match->bucket.value_or("-") : "";
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CloudFindings, SourcesOrderAndFirstWins) {
  const std::string_view text =
      "Sitemap: https://media.either.test/sitemap.xml\n"   // 1
      "Sitemap: /relative.either.test/sitemap.xml\n"        // 2: not a valid sitemap
      "Sitemap: https://media.either.test/other.xml\n"      // 3: same host and bucket
      "Host: acct.both.test\n"                              // 4
      "User-agent: *\n"                                     // 5
      "Disallow: https://acct.both.test/box/\n"             // 6
      "Disallow: /media.either.test/\n"                     // 7: not an address
      "Allow: HTTP://either.test/photos/1.jpg\n"            // 8
      "# https://media.either.test/ and https://a.whole.test/x/k.\n"  // 9
      "# http://example.com/ nothing\n";                    // 10
  // Findings keep file order. The relative sitemap is not an absolute address, and the third
  // sitemap repeats the first one's host and bucket, so neither adds a finding. The Host value
  // becomes a root https address with bucket acct, which differs from the rule's acct / box and so
  // is kept. The uppercase scheme on the Allow rule comes out lower-cased. In the comment, the
  // either.test host is already known, so only the whole.test address is new.
  EXPECT_EQ(rows(cloud_findings(ReconInput(parse_english(text)), fixture(), english())),
            (std::vector<std::string>{
                "Either|media.either.test|media|https://media.either.test/sitemap.xml|1|sitemap",
                "Both|acct.both.test|acct|https://acct.both.test/|4|host",
                "Both|acct.both.test|acct / box|https://acct.both.test/box/|6|rule",
                "Either|either.test|photos|http://either.test/photos/1.jpg|8|rule",
                "Whole|a.whole.test|a.whole.test / k|https://a.whole.test/x/k|9|comment",
            }));
}

TEST(CloudFindings, HostDirectiveForms) {
  struct Case {
    std::string_view text;
    std::vector<std::string> expected;
  };
  // A Host value may be a full address whose path gives the segment; a value with a blank in it,
  // or with an unrecognised host, yields nothing.
  const Case cases[] = {
      {"Host: https://cdn1.both.test/path", {"Both|cdn1.both.test|cdn1 / path|https://cdn1.both.test/path|1|host"}},
      {"Host: bad host.both.test", {}},
      {"Host: example.com", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(cloud_findings(ReconInput(parse_english(c.text)), fixture(), english())), c.expected);
  }
}

TEST(CloudFindings, DefaultProvidersAndRiskTexts) {
  const std::string_view text =
      "Sitemap: https://my-bucket.s3.amazonaws.com/sitemap.xml\n"
      "# assets on https://s3.amazonaws.com/other-bucket/x and https://d111.cloudfront.net/a\n";
  // The default table takes an S3 bucket name either from the subdomain or from the first path
  // segment of the bare S3 host, and takes CloudFront's subdomain as its bucket.
  const auto findings = cloud_findings(ReconInput(parse_english(text)), default_config(), english());
  ASSERT_EQ(rows(findings),
            (std::vector<std::string>{
                "AWS S3|my-bucket.s3.amazonaws.com|my-bucket|https://my-bucket.s3.amazonaws.com/sitemap.xml|1|sitemap",
                "AWS S3|s3.amazonaws.com|other-bucket|https://s3.amazonaws.com/other-bucket/x|2|comment",
                "Amazon CloudFront|d111.cloudfront.net|d111|https://d111.cloudfront.net/a|2|comment",
            }));
  EXPECT_EQ(findings[0].kind, "storage");
  // The risk text is the dictionary entry for recon.cloud.risk.<kind>; the inequality proves a
  // translation was found, not the key echoed back.
  EXPECT_EQ(findings[0].risk, translate(english(), "recon.cloud.risk.storage"));
  EXPECT_NE(findings[0].risk, "recon.cloud.risk.storage");

  // A kind the dictionary does not know shows its key.
  const auto custom = cloud_findings(ReconInput(parse_english("Sitemap: https://a.whole.test/s.xml")), fixture(), english());
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].risk, "recon.cloud.risk.vault");
}

TEST(MatchCloudHost, KeepsWhatNoProviderRecognises) {
  // match_cloud_host answers whether a host should be kept. It returns false when a provider
  // claims the host, whatever its case or port, and true when the host does not parse or no
  // providers are configured.
  EXPECT_FALSE(match_cloud_host(default_config(), "bucket.s3.amazonaws.com"));
  EXPECT_FALSE(match_cloud_host(default_config(), "D111.cloudfront.net"));
  EXPECT_TRUE(match_cloud_host(default_config(), "example.com"));
  EXPECT_TRUE(match_cloud_host(default_config(), "bad host"));     // does not parse
  EXPECT_FALSE(match_cloud_host(fixture(), "x.either.test:8080"));
  const auto empty = load_config("[recon.cloud]\nproviders = []\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(match_cloud_host(**empty, "bucket.s3.amazonaws.com"));
}

}  // namespace
}  // namespace korvex::recon
