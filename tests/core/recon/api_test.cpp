// API endpoints among the rule paths: kinds from the configured signatures,
// versions, the bare version roots left out, one finding per path, and the
// order by kind then line.

#include "recon/api.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"

namespace korvex::recon {
namespace {

using testing::config_over;
using testing::parse_english;

TEST(ApiFindings, DefaultSignatures) {
  // With no overlay the loader gives the default configuration, whose API signatures supply the
  // gateway, graphql, docs and ops kinds used below.
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  struct Case {
    const char* rule;
    std::optional<ApiFinding> expected;  // the rule stands on line 2
  };
  const Case cases[] = {
      {"Disallow: /api/v2/users", ApiFinding{"/api/v2/users", 2, "gateway", "v2"}},
      {"Disallow: /v1/", std::nullopt},
      {"Disallow: /V1", std::nullopt},
      {"Disallow: /v12//", std::nullopt},
      {"Disallow: /v1/users", ApiFinding{"/v1/users", 2, "gateway", "v1"}},
      {"Disallow: /graphql$", ApiFinding{"/graphql$", 2, "graphql", std::nullopt}},
      {"Disallow: /api/*", ApiFinding{"/api/*", 2, "gateway", std::nullopt}},
      {"Disallow: /api/v2beta/x", ApiFinding{"/api/v2beta/x", 2, "gateway", std::nullopt}},
      {"Disallow: /api/v1.2/x", ApiFinding{"/api/v1.2/x", 2, "gateway", std::nullopt}},
      {"Allow: /Swagger-UI/", ApiFinding{"/Swagger-UI/", 2, "docs", std::nullopt}},
      {"Disallow: /api?v=1", ApiFinding{"/api?v=1", 2, "gateway", std::nullopt}},
      {"Disallow: https://example.com/api/", std::nullopt},
      {"Disallow: /apiary/", std::nullopt},
      {"Disallow:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto found = api_findings(ReconInput(parse_english(std::string("User-agent: *\n") + c.rule + "\n")), *config);
    if (c.expected) {
      // A match gives exactly one finding: the path as written, its kind, and a version only for a
      // plain v-and-digits segment, so v2beta and v1.2 carry none.
      EXPECT_EQ(found, std::vector<ApiFinding>{*c.expected});
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

TEST(ApiFindings, FirstRuleOfAPathWinsAndKindsOrderTheList) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  // /api/ appears under both groups, but only the first rule, on the second line, is reported,
  // even though the later one is an Allow.
  const auto found = api_findings(ReconInput(parse_english("User-agent: a\n"
                                        "Disallow: /api/\n"        // 2 gateway
                                        "Disallow: /health\n"      // 3 ops
                                        "User-agent: b\n"
                                        "Allow: /api/\n"           // 5: same path as line 2
                                        "Disallow: /graphql\n"     // 6 graphql
                                        "Disallow: /rest/v3/\n"    // 7 gateway
                                        "Disallow: /swagger.json\n")),  // 8 docs
                                  *config);
  // Kinds rank graphql, docs, ops, then gateway. Within gateway the earlier line comes first, so
  // /api/ precedes /rest/v3/.
  const std::vector<ApiFinding> expected = {
      {"/graphql", 6, "graphql", std::nullopt}, {"/swagger.json", 8, "docs", std::nullopt},
      {"/health", 3, "ops", std::nullopt},      {"/api/", 2, "gateway", std::nullopt},
      {"/rest/v3/", 7, "gateway", "v3"},
  };
  EXPECT_EQ(found, expected);
}

TEST(SortApiFindings, RepeatedAndUnknownKinds) {
  std::vector<ApiFinding> findings = {
      {"/a", 9, "mystery", std::nullopt}, {"/b", 4, "two", std::nullopt}, {"/c", 7, "one", std::nullopt},
      {"/d", 2, "mystery", std::nullopt}, {"/e", 1, "two", std::nullopt}, {"/f", 7, "one", std::nullopt},
  };
  const std::vector<std::string> kinds = {"one", "two", "one"};
  sort_api_findings(findings, kinds);
  std::vector<std::string> order;
  for (const auto& f : findings) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/c", "/f", "/e", "/b", "/d", "/a"}));
}

}  // namespace
}  // namespace korvex::recon
