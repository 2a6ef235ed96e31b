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

// What a distinct rule path says of one signature: the first of its strong
// patterns that matches the path, or else the first of its weak ones.
struct PathHit {
  std::uint32_t signature = 0;  // position in the configuration's cms_signatures
  bool strong = false;
  std::uint32_t position = 0;   // in the signature's strong or weak list
};

// Appends the hits of `path` for every signature, tried only on the
// patterns whose literal needs the path meets. The candidates of a family
// come in signature order, so the first match of each signature is the
// first one found for it.
void classify_path(const CompiledConfig& config, std::string_view path, std::vector<std::uint32_t>& candidates,
                   std::vector<PathHit>& out) {
  const PatternFamily& family = config.cms_paths;
  family.candidates(path, candidates);
  // The strong patterns come first in the family, signature by signature.
  const std::size_t first = out.size();
  auto it = candidates.begin();
  for (; it != candidates.end() && family.part[*it] == kCmsStrong; ++it) {
    const std::uint32_t signature = family.owner[*it];
    if (out.size() > first && out.back().signature == signature) continue;
    if (family.patterns[*it].is_match(path)) out.push_back({signature, true, family.position[*it]});
  }
  const std::size_t strong_end = out.size();
  const auto has_strong = [&](std::uint32_t signature) {
    return std::binary_search(out.begin() + static_cast<std::ptrdiff_t>(first),
                              out.begin() + static_cast<std::ptrdiff_t>(strong_end), PathHit{signature, true, 0},
                              [](const PathHit& a, const PathHit& b) { return a.signature < b.signature; });
  };
  // Then the weak ones, for the signatures that no strong pattern matched.
  for (; it != candidates.end(); ++it) {
    const std::uint32_t signature = family.owner[*it];
    if (out.size() > strong_end && out.back().signature == signature) continue;
    if (has_strong(signature)) continue;
    if (family.patterns[*it].is_match(path)) out.push_back({signature, false, family.position[*it]});
  }
}

// What one signature has gathered so far. Its evidence texts are written only
// once the counts show it detected: most signatures that match a rule or two
// never are.
struct Tally {
  std::vector<bool> strong_seen;
  std::vector<bool> weak_seen;
  std::size_t strong_count = 0;
  std::size_t weak_count = 0;
  std::uint32_t comment_count = 0;
  std::optional<Detection> detection;  // without its evidence until the counts are complete
  std::unordered_set<std::uint32_t> evidence_lines;
};

void count_path_hit(Tally& tally, const CompiledCmsSignature& signature, const PathHit& hit) {
  std::vector<bool>& seen = hit.strong ? tally.strong_seen : tally.weak_seen;
  if (seen.empty()) seen.resize(hit.strong ? signature.strong.size() : signature.weak.size());
  if (seen[hit.position]) return;
  seen[hit.position] = true;
  ++(hit.strong ? tally.strong_count : tally.weak_count);
}

// The detection the counts make, evidence still empty.
std::optional<Detection> score(const CompiledCmsSignature& signature, const Tally& tally) {
  const std::uint32_t score = kCommentPoints * tally.comment_count +
                              kStrongPoints * static_cast<std::uint32_t>(tally.strong_count) +
                              kWeakPoints * static_cast<std::uint32_t>(tally.weak_count);
  if (score == 0) return std::nullopt;
  std::string confidence;
  if (tally.strong_count == 0 && tally.comment_count == 0) {
    // Weak evidence alone needs two different patterns and never rises above low.
    if (tally.weak_count < kMinWeakPatterns) return std::nullopt;
    confidence = "low";
  } else {
    confidence = score >= kHighScore ? "high" : "medium";
  }
  return Detection{signature.name, signature.kind, std::move(confidence), score, {}};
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
  // The same path often stands in several groups: each distinct path is
  // classified once and its hits reused for its other rules.
  // Rules sorted by path, so that equal paths lie together and share an id.
  std::vector<std::uint32_t> by_path(rules.size());
  for (std::uint32_t r = 0; r < by_path.size(); ++r) by_path[r] = r;
  std::sort(by_path.begin(), by_path.end(), [&](std::uint32_t a, std::uint32_t b) {
    return rules[a].path < rules[b].path;
  });
  std::vector<std::uint32_t> path_ids(rules.size());
  std::vector<std::uint32_t> hit_begin;  // hits of path k: hit_begin[k] .. hit_begin[k + 1]
  std::vector<PathHit> hits;
  std::vector<std::uint32_t> candidates;
  for (std::size_t i = 0; i < by_path.size(); ++i) {
    const std::uint32_t r = by_path[i];
    if (i > 0 && rules[by_path[i - 1]].path == rules[r].path) {
      path_ids[r] = path_ids[by_path[i - 1]];
      continue;
    }
    path_ids[r] = static_cast<std::uint32_t>(hit_begin.size());
    hit_begin.push_back(static_cast<std::uint32_t>(hits.size()));
    classify_path(config, rules[r].path, candidates, hits);
  }
  hit_begin.push_back(static_cast<std::uint32_t>(hits.size()));

  const auto& signatures = config.cms_signatures;
  std::vector<Tally> tallies(signatures.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const std::uint32_t id = path_ids[r];
    for (std::uint32_t h = hit_begin[id]; h < hit_begin[id + 1]; ++h) {
      count_path_hit(tallies[hits[h].signature], signatures[hits[h].signature], hits[h]);
    }
  }

  // A comment line counts once for every signature that any of whose comment
  // patterns matches it.
  struct CommentHit {
    std::uint32_t signature;
    const LowercasedComment* comment;
  };
  std::vector<CommentHit> comment_hits;  // in comment order
  const PatternFamily& comment_patterns = config.cms_comments;
  for (const LowercasedComment& comment : comments) {
    comment_patterns.candidates(comment.lower, candidates);
    std::optional<std::uint32_t> last_counted;
    for (const std::uint32_t i : candidates) {
      const std::uint32_t signature = comment_patterns.owner[i];
      if (last_counted == signature) continue;
      if (!comment_patterns.patterns[i].is_match(comment.lower)) continue;
      last_counted = signature;
      ++tallies[signature].comment_count;
      comment_hits.push_back({signature, &comment});
    }
  }

  // The evidence of the detected signatures: their rules in file order, each
  // line once, then their comments.
  bool any_detected = false;
  for (std::size_t s = 0; s < signatures.size(); ++s) {
    tallies[s].detection = score(signatures[s], tallies[s]);
    any_detected = any_detected || tallies[s].detection.has_value();
  }
  if (any_detected) {
    for (std::size_t r = 0; r < rules.size(); ++r) {
      const std::uint32_t id = path_ids[r];
      for (std::uint32_t h = hit_begin[id]; h < hit_begin[id + 1]; ++h) {
        Tally& tally = tallies[hits[h].signature];
        if (!tally.detection) continue;
        const Rule& rule = *rules[r].rule;
        if (tally.evidence_lines.insert(rule.line).second) {
          tally.detection->evidence.push_back(Evidence{rule.line, rule_text(rule)});
        }
      }
    }
    for (const CommentHit& hit : comment_hits) {
      if (std::optional<Detection>& detection = tallies[hit.signature].detection) {
        detection->evidence.push_back(Evidence{hit.comment->line, "# " + hit.comment->text});
      }
    }
  }

  PlatformStack stack;
  for (Tally& tally : tallies) {
    if (tally.detection) stack.detections.push_back(std::move(*tally.detection));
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
  // Each generator's first comment that any of its patterns matches.
  const PatternFamily& family = config.generator_comments;
  std::vector<const LowercasedComment*> first(config.generators.size(), nullptr);
  std::vector<std::uint32_t> candidates;
  for (const LowercasedComment& comment : comments) {
    family.candidates(comment.lower, candidates);
    for (const std::uint32_t i : candidates) {
      const std::uint32_t generator = family.owner[i];
      if (first[generator] != nullptr) continue;
      if (family.patterns[i].is_match(comment.lower)) first[generator] = &comment;
    }
  }
  std::vector<GeneratorFinding> findings;
  for (std::size_t g = 0; g < config.generators.size(); ++g) {
    if (first[g] == nullptr) continue;
    const CompiledGenerator& generator = config.generators[g];
    findings.push_back(GeneratorFinding{generator.name, generator.url, first[g]->line, first[g]->text});
  }
  std::stable_sort(findings.begin(), findings.end(), [](const GeneratorFinding& a, const GeneratorFinding& b) {
    if (a.line != b.line) return a.line < b.line;
    return a.name < b.name;
  });
  return findings;
}

}  // namespace korvex::recon
