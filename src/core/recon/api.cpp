#include "recon/api.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "recon/common.h"
#include "url/url_util.h"

namespace korvex::recon {

namespace {

// "/v1", "/v12//": a bare version root says nothing about the API behind it.
bool is_bare_version_root(std::string_view literal) {
  while (literal.ends_with('/')) literal.remove_suffix(1);
  return literal.starts_with('/') && is_version_segment(literal.substr(1));
}

// The first "/" piece that is a version segment.
std::optional<std::string> version_segment(std::string_view literal) {
  for (const std::string_view piece : slash_segments(literal)) {
    if (is_version_segment(piece)) return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace

std::vector<ApiFinding> api_findings(const ReconInput& input, const CompiledConfig& config) {
  std::vector<ApiFinding> findings;
  std::unordered_set<std::string_view> listed;  // paths as written, borrowed from the document
  for (const LowercasedRule& entry : input.rules) {
    const Rule& rule = *entry.rule;
    if (is_http_url(rule.path)) continue;
    // The first rule with a path wins; a later copy of it would match the same way.
    if (listed.contains(rule.path)) continue;
    const std::string& literal = entry.literal;
    if (is_bare_version_root(literal)) continue;
    // Only the signatures whose literal needs the path meets are tried.
    const auto matched = config.api_family.first_match(literal);
    if (!matched) continue;
    const CompiledApiSignature* signature = &config.api_signatures[config.api_family.owner[*matched]];
    listed.insert(rule.path);
    findings.push_back(ApiFinding{rule.path, rule.line, signature->kind, version_segment(literal)});
  }
  std::vector<std::string> kinds;
  kinds.reserve(config.api_signatures.size());
  for (const CompiledApiSignature& signature : config.api_signatures) kinds.push_back(signature.kind);
  sort_api_findings(findings, kinds);
  return findings;
}

void sort_api_findings(std::vector<ApiFinding>& findings, std::span<const std::string> kinds) {
  std::unordered_map<std::string_view, std::size_t> position;  // first position of each kind
  for (std::size_t i = 0; i < kinds.size(); ++i) position.try_emplace(kinds[i], i);
  const auto rank = [&](const ApiFinding& finding) {
    const auto it = position.find(finding.kind);
    return it == position.end() ? kinds.size() : it->second;
  };
  std::stable_sort(findings.begin(), findings.end(), [&](const ApiFinding& a, const ApiFinding& b) {
    const std::size_t ra = rank(a);
    const std::size_t rb = rank(b);
    if (ra != rb) return ra < rb;
    return a.line < b.line;
  });
}

}  // namespace korvex::recon
