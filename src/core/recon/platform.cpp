#include "recon/platform.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "util/unicode.h"

namespace korvex::recon {

namespace {

// Points per piece of evidence: a distinct strong pattern, a distinct weak
// pattern, a matching comment line.
constexpr std::uint32_t kStrongPoints = 2;
constexpr std::uint32_t kWeakPoints = 1;
constexpr std::uint32_t kCommentPoints = 3;
constexpr std::uint32_t kHighScore = 4;
constexpr std::size_t kMinWeakPatterns = 2;

// What a signature's path patterns make of one rule path.
struct PathHit {
  enum Kind : std::uint8_t { unknown, none, strong, weak };
  Kind kind = unknown;
  std::uint32_t position = 0;  // index in `strong` or `weak`
};

// A signature's patterns with what each needs of a text: a pattern whose
// needs the text lacks is not run.
struct NeedyPatterns {
  const std::vector<Regex>* patterns = nullptr;
  std::vector<LiteralNeeds> needs;

  explicit NeedyPatterns(const std::vector<Regex>& list) : patterns(&list) {
    needs.reserve(list.size());
    for (const Regex& pattern : list) needs.push_back(literal_needs(pattern.pattern()));
  }

  bool matches(std::size_t i, std::string_view text) const {
    return needs[i].may_match(text) && (*patterns)[i].is_match(text);
  }

  std::optional<std::uint32_t> first_match(std::string_view text) const {
    for (std::size_t i = 0; i < needs.size(); ++i) {
      if (matches(i, text)) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }

  bool any_match(std::string_view text) const { return first_match(text).has_value(); }
  bool empty() const { return needs.empty(); }
};

struct SignaturePatterns {
  NeedyPatterns strong;
  NeedyPatterns weak;
  NeedyPatterns comments;

  explicit SignaturePatterns(const CompiledCmsSignature& signature)
      : strong(signature.strong), weak(signature.weak), comments(signature.comments) {}
};

PathHit classify(const SignaturePatterns& patterns, std::string_view lower_path) {
  if (auto i = patterns.strong.first_match(lower_path)) return {PathHit::strong, *i};
  if (auto i = patterns.weak.first_match(lower_path)) return {PathHit::weak, *i};
  return {PathHit::none, 0};
}

std::optional<Detection> score_signature(const CompiledCmsSignature& signature,
                                         const SignaturePatterns& patterns, std::span<const LowercasedRule> rules,
                                         std::span<const std::uint32_t> path_ids, std::size_t distinct_paths,
                                         std::span<const LowercasedComment> comments) {
  // The same path often stands in several groups: each distinct path is
  // matched once per signature and the answer reused for its other rules.
  std::vector<PathHit> hits(distinct_paths);
  std::vector<bool> strong_seen(signature.strong.size());
  std::vector<bool> weak_seen(signature.weak.size());
  std::size_t strong_count = 0;
  std::size_t weak_count = 0;
  std::vector<Evidence> evidence;
  std::unordered_set<std::uint32_t> evidence_lines;

  for (std::size_t r = 0; r < rules.size(); ++r) {
    PathHit& hit = hits[path_ids[r]];
    if (hit.kind == PathHit::unknown) hit = classify(patterns, rules[r].path);
    if (hit.kind == PathHit::none) continue;
    if (hit.kind == PathHit::strong) {
      if (!strong_seen[hit.position]) {
        strong_seen[hit.position] = true;
        ++strong_count;
      }
    } else if (!weak_seen[hit.position]) {
      weak_seen[hit.position] = true;
      ++weak_count;
    }
    const Rule& rule = *rules[r].rule;
    if (evidence_lines.insert(rule.line).second) {
      evidence.push_back(Evidence{rule.line, rule_text(rule)});
    }
  }

  std::uint32_t comment_count = 0;
  if (!patterns.comments.empty()) {
    for (const LowercasedComment& comment : comments) {
      if (!patterns.comments.any_match(comment.lower)) continue;
      ++comment_count;
      evidence.push_back(Evidence{comment.line, "# " + comment.text});
    }
  }

  const std::uint32_t score = kCommentPoints * comment_count + kStrongPoints * static_cast<std::uint32_t>(strong_count) +
                              kWeakPoints * static_cast<std::uint32_t>(weak_count);
  if (score == 0) return std::nullopt;
  std::string confidence;
  if (strong_count == 0 && comment_count == 0) {
    // Weak evidence alone needs two different patterns and never rises above low.
    if (weak_count < kMinWeakPatterns) return std::nullopt;
    confidence = "low";
  } else {
    confidence = score >= kHighScore ? "high" : "medium";
  }
  return Detection{signature.name, signature.kind, std::move(confidence), score, std::move(evidence)};
}

}  // namespace

std::vector<LowercasedComment> lowercased_comments(std::span<const CommentLine> comments) {
  std::vector<LowercasedComment> out;
  out.reserve(comments.size());
  for (const CommentLine& comment : comments) {
    out.push_back(LowercasedComment{comment.line, comment.text, unicode::to_lower(comment.text)});
  }
  return out;
}

PlatformStack detect_platforms(std::span<const LowercasedRule> rules, std::span<const LowercasedComment> comments,
                               const CompiledConfig& config) {
  std::vector<std::uint32_t> path_ids;
  path_ids.reserve(rules.size());
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (const LowercasedRule& rule : rules) {
    path_ids.push_back(ids.try_emplace(rule.path, static_cast<std::uint32_t>(ids.size())).first->second);
  }

  PlatformStack stack;
  for (const CompiledCmsSignature& signature : config.cms_signatures) {
    const SignaturePatterns patterns(signature);
    if (auto detection = score_signature(signature, patterns, rules, path_ids, ids.size(), comments)) {
      stack.detections.push_back(std::move(*detection));
    }
  }
  std::stable_sort(stack.detections.begin(), stack.detections.end(), [](const Detection& a, const Detection& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });

  const std::vector<std::string>& platform_kinds = config.config.recon.cms.platform_kinds;
  for (const Detection& detection : stack.detections) {
    if (detection.confidence != "low" && list_contains(detection.kind, platform_kinds)) {
      stack.primary = PrimaryPlatform{detection.name, detection.kind, detection.confidence};
      break;
    }
  }
  return stack;
}

std::vector<GeneratorFinding> detect_generators(std::span<const LowercasedComment> comments,
                                                const CompiledConfig& config) {
  std::vector<GeneratorFinding> findings;
  for (const CompiledGenerator& generator : config.generators) {
    if (comments.empty()) break;
    const NeedyPatterns patterns(generator.comments);
    const auto comment = std::find_if(comments.begin(), comments.end(), [&](const LowercasedComment& c) {
      return patterns.any_match(c.lower);
    });
    if (comment != comments.end()) {
      findings.push_back(GeneratorFinding{generator.name, generator.url, comment->line, comment->text});
    }
  }
  std::stable_sort(findings.begin(), findings.end(), [](const GeneratorFinding& a, const GeneratorFinding& b) {
    if (a.line != b.line) return a.line < b.line;
    return a.name < b.name;
  });
  return findings;
}

}  // namespace korvex::recon
