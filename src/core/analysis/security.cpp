#include "analysis/security.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/category_texts.h"
#include "util/unicode.h"

namespace korvex {
namespace {

const StringSet* platform_defaults(const CompiledConfig& config, const std::optional<recon::PrimaryPlatform>& primary) {
  // A weak guess at the platform must not downgrade real findings.
  if (!primary || primary->confidence == "low") return nullptr;
  for (const CompiledCmsSignature& signature : config.cms_signatures) {
    if (signature.name == primary->name) return &signature.defaults;
  }
  return nullptr;
}

// The most severe signature that matches `key`, the earliest among equally
// severe ones; none when an ignore pattern matches it or no signature does.
// Only the patterns the literal index gives for `key` are tried: no other can
// match it.
const CompiledSecuritySignature* deciding_signature(const CompiledConfig& config, std::string_view key,
                                                    std::vector<std::uint32_t>& candidates) {
  const PatternFamily& family = config.security_family;
  family.candidates(key, candidates);
  // The ignore list comes first in the family.
  auto signatures_start = candidates.begin();
  for (; signatures_start != candidates.end() && family.part[*signatures_start] == kSecurityIgnore; ++signatures_start) {
    if (family.patterns[*signatures_start].is_match(key)) return nullptr;
  }
  const CompiledSecuritySignature* decided = nullptr;
  Severity decided_rank = Severity::high;
  // Then the signatures' patterns, in the order the signatures are listed.
  for (auto it = signatures_start; it != candidates.end(); ++it) {
    const std::uint32_t i = *it;
    const CompiledSecuritySignature& signature = config.security_signatures[family.owner[i]];
    const Severity rank = signature.rank;
    // Only a strictly more severe signature could take over, so the others
    // need not be tried.
    if (decided != nullptr && rank >= decided_rank) continue;
    if (!family.patterns[i].is_match(key)) continue;
    decided = &signature;
    decided_rank = rank;
    // Nothing is more severe than high.
    if (decided_rank == Severity::high) break;
  }
  return decided;
}

// The configured categories that a finding names, in configuration order.
std::vector<const SecurityCategory*> first_listed(std::span<const SecurityCategory> categories,
                                                  std::span<const SecurityFinding> findings) {
  std::unordered_set<std::string_view> used;
  for (const SecurityFinding& finding : findings) used.insert(finding.category);
  std::vector<const SecurityCategory*> out;
  for (const SecurityCategory& category : categories) {
    if (used.count(category.id) != 0) out.push_back(&category);
  }
  return out;
}

}  // namespace

void sort_security_findings(std::vector<SecurityFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const SecurityFinding& a, const SecurityFinding& b) {
    const int ra = severity_rank(a.severity);
    const int rb = severity_rank(b.severity);
    if (ra != rb) return ra < rb;
    return a.line < b.line;
  });
}

std::vector<SecurityFinding> security_findings(const ParsedRobots& document, const CompiledConfig& config,
                                               const std::optional<recon::PrimaryPlatform>& primary,
                                               const Locale& locale) {
  if (!config.config.checks.security) return {};
  return security_findings(recon::lowercased_rules(document), config, primary, locale);
}

std::vector<SecurityFinding> security_findings(std::span<const recon::LowercasedRule> rules,
                                               const CompiledConfig& config,
                                               const std::optional<recon::PrimaryPlatform>& primary,
                                               const Locale& locale) {
  std::vector<SecurityFinding> findings;
  if (!config.config.checks.security) return findings;
  const StringSet* defaults = platform_defaults(config, primary);
  std::vector<std::uint32_t> candidates;

  // Every rule with a path, in file order.
  for (const recon::LowercasedRule& lowered : rules) {
    const Rule& rule = *lowered.rule;
    const Group& group = *lowered.group;
    if (rule.type != RuleType::disallow || blocks_everything(rule.path)) continue;

    std::string_view key = lowered.path;
    if (!key.empty() && key.back() == '$') key.remove_suffix(1);
    const CompiledSecuritySignature* signature = deciding_signature(config, key, candidates);
    if (signature == nullptr) continue;

    SecurityFinding finding;
    finding.path = rule.path;
    finding.line = rule.line;
    finding.user_agents.reserve(group.user_agents.size());
    for (const UserAgent& agent : group.user_agents) finding.user_agents.push_back(agent.value);
    finding.category = signature->category;
    if (defaults != nullptr && defaults->count(key) != 0) {
      finding.severity = severity_name(Severity::info);
      finding.reason = translate(locale, "security.reason.platformDefault", {{"platform", primary->name}});
    } else {
      finding.severity = signature->severity;
      finding.reason = translate(locale, signature->reason);
    }
    findings.push_back(std::move(finding));
  }
  sort_security_findings(findings);
  return findings;
}

std::vector<SecurityCategory> security_categories(std::span<const SecurityCategory> categories,
                                                  std::span<const SecurityFinding> findings,
                                                  const Locale& locale) {
  std::vector<SecurityCategory> out;
  for (const SecurityCategory* category : first_listed(categories, findings)) {
    CategoryTexts texts = category_texts(categories, locale, category->id);
    out.push_back(SecurityCategory{category->id, std::move(texts.label), std::move(texts.advice)});
  }
  return out;
}

}  // namespace korvex
