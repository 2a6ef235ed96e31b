#pragma once
// Platform fingerprints and generator marks: which software a robots.txt was
// written for (content management systems, shops, hosting services, forums,
// wikis, frameworks) and which tool wrote it, recognised from the rule paths
// and the comments. The signatures come from the configuration; the scoring
// is fixed here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "model/robots.h"
#include "recon/common.h"

namespace korvex::recon {

// One comment line with its text as collected and its Unicode lower-cased
// form. Patterns are tried on `lower`; findings quote `text`.
struct LowercasedComment {
  std::uint32_t line = 0;
  std::string text;
  std::string lower;

  bool operator==(const LowercasedComment&) const = default;
};

// The collected comment lines, in their order, each also lower-cased.
std::vector<LowercasedComment> lowercased_comments(std::span<const CommentLine> comments);

struct PrimaryPlatform {
  std::string name;
  std::string kind;
  std::string confidence;

  bool operator==(const PrimaryPlatform&) const = default;
};

// One piece of evidence: a rule ("Disallow: /wp-admin/") or a comment
// ("# Yoast SEO") with its 1-based line.
struct Evidence {
  std::uint32_t line = 0;
  std::string text;

  bool operator==(const Evidence&) const = default;
};

struct Detection {
  std::string name;
  std::string kind;
  std::string confidence;  // "high", "medium" or "low"
  std::uint32_t score = 0;
  std::vector<Evidence> evidence;  // rules in file order, then comments in file order

  bool operator==(const Detection&) const = default;
};

struct PlatformStack {
  std::optional<PrimaryPlatform> primary;
  std::vector<Detection> detections;  // highest score first, then by name

  bool operator==(const PlatformStack&) const = default;
};

struct GeneratorFinding {
  std::string name;
  std::optional<std::string> url;
  std::uint32_t line = 0;
  std::string comment;  // as collected, not lower-cased

  bool operator==(const GeneratorFinding&) const = default;
};

// Scores every configured platform signature against the rules and comments,
// keeps those with enough evidence and picks the primary platform.
PlatformStack detect_platforms(std::span<const LowercasedRule> rules,
                               std::span<const LowercasedComment> comments,
                               const CompiledConfig& config);

// The tools that left their mark in a comment: at most one finding per
// configured generator, ordered by line and then by name.
std::vector<GeneratorFinding> detect_generators(std::span<const LowercasedComment> comments,
                                                const CompiledConfig& config);

}  // namespace korvex::recon
