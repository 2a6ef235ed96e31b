// Platform fingerprints: the score of each signature, its confidence, the
// evidence it quotes, the order of the detections and the choice of the
// primary platform; and the generator marks found in comments.

#include "recon/platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "core/support/fixtures.h"
#include "parser/parser.h"
#include "recon/common.h"

namespace korvex::recon {
namespace {

using testing::config_over;
using testing::parse_english;

// Rules and comments are lower-cased before detection, the form detect_platforms matches against.
PlatformStack platforms(std::string_view text, const CompiledConfig& config) {
  const ParsedRobots doc = parse_english(text);
  const auto rules = lowercased_rules(doc.groups);
  const auto comments = lowercased_comments(collect_comments(doc));
  return detect_platforms(rules, comments, config);
}

// One signature with every kind of evidence. "s1" is also a weak pattern, so
// a path under /s1 shows that the strong match alone counts.
constexpr std::string_view kOneSignature = R"toml(
[recon.cms]
platform_kinds = ["cms"]
[[recon.cms.signatures]]
name = "Plat"
kind = "cms"
strong = ['^/s1', '^/s2']
weak = ['^/w1', '^/w2', '^/w3', '^/w4', 's1']
comments = ['plat', 'platform', 'écrit']
)toml";

// One scoring case; the name doubles as the trace message.
struct ScoreCase {
  const char* name;
  const char* text;
  std::optional<std::string> confidence;  // none: no detection
  std::uint32_t score;
  std::vector<Evidence> evidence;
};

TEST(DetectPlatforms, ScoresConfidenceAndEvidence) {
  const auto config = config_over(kOneSignature);
  ASSERT_TRUE(config);
  const ScoreCase cases[] = {
      {"one weak pattern on three rules is not enough", "User-agent: *\nDisallow: /w1a\nDisallow: /w1b\nDisallow: /w1c\n",
       std::nullopt, 0, {}},
      {"two weak patterns are low", "User-agent: *\nDisallow: /w1\nDisallow: /w2\n", "low", 2,
       {{2, "Disallow: /w1"}, {3, "Disallow: /w2"}}},
      {"weak only stays low at four points",
       "User-agent: *\nDisallow: /w1\nDisallow: /w2\nDisallow: /w3\nDisallow: /w4\n", "low", 4,
       {{2, "Disallow: /w1"}, {3, "Disallow: /w2"}, {4, "Disallow: /w3"}, {5, "Disallow: /w4"}}},
      {"one comment is medium", "# Built on Plat\nUser-agent: *\nDisallow: /x\n", "medium", 3,
       {{1, "# Built on Plat"}}},
      {"a comment matched by two patterns counts once", "# platform\n", "medium", 3, {{1, "# platform"}}},
      {"comments are lower-cased by the Unicode mapping", "# ÉCRIT À LA MAIN\n", "medium", 3,
       {{1, "# ÉCRIT À LA MAIN"}}},
      {"one strong pattern is medium", "User-agent: *\nAllow: /s2/x\n", "medium", 2, {{2, "Allow: /s2/x"}}},
      {"a strong match hides the weak one on the same path", "User-agent: *\nDisallow: /s1\n", "medium", 2,
       {{2, "Disallow: /s1"}}},
      {"two strong patterns are high", "User-agent: *\nDisallow: /s1\nDisallow: /s2\n", "high", 4,
       {{2, "Disallow: /s1"}, {3, "Disallow: /s2"}}},
      {"strong and weak are medium", "User-agent: *\nDisallow: /s1\nDisallow: /w1\n", "medium", 3,
       {{2, "Disallow: /s1"}, {3, "Disallow: /w1"}}},
      {"comment and weak are high", "# plat\nUser-agent: *\nDisallow: /w1\n", "high", 4,
       {{3, "Disallow: /w1"}, {1, "# plat"}}},
      {"one strong pattern on two rules counts once",
       "User-agent: a\nDisallow: /s1/a\n\nUser-agent: b\nDisallow: /s1/a\n", "medium", 2,
       {{2, "Disallow: /s1/a"}, {5, "Disallow: /s1/a"}}},
      {"a rule with a trailing comment gives both", "User-agent: *\nDisallow: /s1 # plat\n", "high", 5,
       {{2, "Disallow: /s1"}, {2, "# plat"}}},
      {"absolute addresses are tried on their whole text",
       "User-agent: *\nDisallow: https://example.com/s1\nDisallow: http://example.com/s2\nDisallow: /w1\n", "low", 2,
       {{2, "Disallow: https://example.com/s1"}, {4, "Disallow: /w1"}}},
      {"an empty file gives nothing", "", std::nullopt, 0, {}},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PlatformStack stack = platforms(c.text, *config);
    // A case with no confidence expects no detection and so no primary platform.
    if (!c.confidence) {
      EXPECT_TRUE(stack.detections.empty());
      EXPECT_FALSE(stack.primary);
      continue;
    }
    ASSERT_EQ(stack.detections.size(), 1u);
    const Detection& d = stack.detections[0];
    EXPECT_EQ(d.name, "Plat");
    EXPECT_EQ(d.kind, "cms");
    EXPECT_EQ(d.confidence, *c.confidence);
    EXPECT_EQ(d.score, c.score);
    EXPECT_EQ(d.evidence, c.evidence);
    // A low detection is never made primary.
    if (*c.confidence == "low") {
      EXPECT_FALSE(stack.primary);
    } else {
      EXPECT_EQ(stack.primary, (PrimaryPlatform{"Plat", "cms", *c.confidence}));
    }
  }
}

// DISABLED is a placeholder for the disabled list; "alpha" and "Alpha" share a pattern and differ
// only in case, which exercises the name order.
constexpr std::string_view kFourSignatures = R"toml(
[recon.cms]
platform_kinds = ["cms"]
disabled = DISABLED
[[recon.cms.signatures]]
name = "alpha"
kind = "cms"
strong = ['^/a']
[[recon.cms.signatures]]
name = "Frame"
kind = "framework"
strong = ['^/f1', '^/f2']
[[recon.cms.signatures]]
name = "Weakling"
kind = "cms"
weak = ['^/l1', '^/l2', '^/l3']
[[recon.cms.signatures]]
name = "Alpha"
kind = "cms"
strong = ['^/a']
)toml";

std::string with_disabled(std::string_view disabled) {
  std::string toml(kFourSignatures);
  // 8 is the length of "DISABLED".
  toml.replace(toml.find("DISABLED"), 8, disabled);
  return toml;
}

// One "name:score:confidence" string per detection, in result order.
std::vector<std::string> names(const PlatformStack& stack) {
  std::vector<std::string> out;
  for (const Detection& d : stack.detections) out.push_back(d.name + ":" + std::to_string(d.score) + ":" + d.confidence);
  return out;
}

TEST(DetectPlatforms, OrderAndPrimaryPlatform) {
  struct Case {
    const char* name;
    const char* disabled;
    const char* paths;
    std::vector<std::string> detections;
    std::optional<PrimaryPlatform> primary;
  };
  // Frame scores 4 from two strong patterns, Weakling 3 from three weak ones, both alphas 2;
  // "Alpha" sorts first as 'A' precedes 'a' in bytes. The primary is the first detection whose
  // kind is in platform_kinds and whose confidence is not low, so Frame and Weakling are passed
  // over. Unknown names in the disabled list are accepted.
  const Case cases[] = {
      {"score first, then name in byte order; primary skips other kinds and low confidence", "[]",
       "/f1 /f2 /l1 /l2 /l3 /a",
       {"Frame:4:high", "Weakling:3:low", "Alpha:2:medium", "alpha:2:medium"},
       PrimaryPlatform{"Alpha", "cms", "medium"}},
      {"no detection qualifies", "[]", "/f1 /f2 /l1 /l2", {"Frame:4:high", "Weakling:2:low"}, std::nullopt},
      {"disabled signatures are never detected", "[\"Frame\", \"Alpha\", \"Nobody\"]", "/f1 /f2 /l1 /l2 /l3 /a",
       {"Weakling:3:low", "alpha:2:medium"}, PrimaryPlatform{"alpha", "cms", "medium"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = config_over(with_disabled(c.disabled));
    ASSERT_TRUE(config);
    std::string text = "User-agent: *\n";
    std::string_view paths = c.paths;
    while (!paths.empty()) {
      const std::size_t space = paths.find(' ');
      text += "Disallow: " + std::string(paths.substr(0, space)) + "\n";
      // The last piece has no space: substr takes the rest and paths becomes empty, ending the
      // loop.
      paths = space == std::string_view::npos ? std::string_view() : paths.substr(space + 1);
    }
    const PlatformStack stack = platforms(text, *config);
    EXPECT_EQ(names(stack), c.detections);
    EXPECT_EQ(stack.primary, c.primary);
  }
}

TEST(DetectPlatforms, DefaultRulesRecogniseWordPress) {
  const auto config = config_over(std::nullopt);
  ASSERT_TRUE(config);
  // One comment and three rules must give the default signatures a high-confidence cms primary.
  const PlatformStack stack = platforms(
      "# Yoast SEO\nUser-agent: *\nDisallow: /wp-admin/\nAllow: /wp-admin/admin-ajax.php\nDisallow: /wp-includes/\n",
      *config);
  ASSERT_FALSE(stack.detections.empty());
  EXPECT_EQ(stack.detections[0].name, "WordPress");
  EXPECT_EQ(stack.primary, (PrimaryPlatform{"WordPress", "cms", "high"}));
}

TEST(DetectGenerators, FirstMatchingLinePerGeneratorOrderedByLineThenName) {
  const auto config = config_over(R"toml(
[[recon.generators]]
name = "Zed"
comments = ['made by zed']
url = "https://zed.example/"
[[recon.generators]]
name = "Able"
comments = ['nothing here', 'zed|able']
[[recon.generators]]
name = "Early"
comments = ['^first']
[[recon.generators]]
name = "Unseen"
comments = ['never written']
)toml");
  ASSERT_TRUE(config);
  const ParsedRobots doc = parse_english("User-agent: *\n# Made by Zed\n# made by zed again # first\n# First line\n");
  const auto found = detect_generators(lowercased_comments(collect_comments(doc)), *config);
  const std::vector<GeneratorFinding> expected = {
      {"Able", std::nullopt, 2, "Made by Zed"},
      {"Zed", "https://zed.example/", 2, "Made by Zed"},
      {"Early", std::nullopt, 4, "First line"},
  };
  EXPECT_EQ(found, expected);

  // Text in a rule path is not a comment, so no generator is found.
  const ParsedRobots no_comments = parse_english("User-agent: *\nDisallow: /made-by-zed\n");
  EXPECT_TRUE(detect_generators(lowercased_comments(collect_comments(no_comments)), *config).empty());
}

}  // namespace
}  // namespace korvex::recon
