#include "recon/extensions.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "model/severity.h"

namespace korvex::recon {

namespace {

constexpr std::size_t kMaxExtensionLen = 8;
constexpr std::size_t kMaxExamples = 3;

bool is_ascii_alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Characters that may follow an extension in a rule path: the end anchor, a
// wildcard, a directory separator or the start of a query.
bool ends_extension(char ch) { return ch == '$' || ch == '*' || ch == '/' || ch == '?'; }

void add_once(std::vector<std::string>& list, std::string_view ext) {
  if (std::find(list.begin(), list.end(), ext) == list.end()) list.emplace_back(ext);
}

}  // namespace

int risk_rank(std::string_view risk) {
  // Unlike security findings, file types rank low and unknown risks alike:
  // past medium, the more frequent type comes first.
  return severity_rank(low_or_above(risk));
}

std::vector<std::string> path_extensions(std::string_view lower_path) {
  return detail::path_extensions(lower_path, literal_pattern(lower_path));
}

namespace detail {

std::vector<std::string> path_extensions(std::string_view lower_path, std::string_view literal) {
  std::vector<std::string> out;
  const std::size_t n = lower_path.size();
  std::size_t i = 0;
  while (i < n) {
    if (lower_path[i] != '.') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && is_ascii_alnum(lower_path[j])) ++j;
    const std::size_t len = j - i - 1;
    if (len >= 1 && len <= kMaxExtensionLen && (j == n || ends_extension(lower_path[j]))) {
      add_once(out, lower_path.substr(i + 1, len));
    }
    // The character that ended the run may itself be the next dot.
    i = j;
  }

  // A wildcard can split an extension in the rule ("/file.p*hp"): look again
  // at the literal text before any query.
  literal = literal.substr(0, literal.find('?'));
  if (const std::size_t dot = literal.rfind('.'); dot != std::string_view::npos) {
    const std::string_view tail = literal.substr(dot + 1);
    if (!tail.empty() && tail.size() <= kMaxExtensionLen && std::all_of(tail.begin(), tail.end(), is_ascii_alnum)) {
      add_once(out, tail);
    }
  }
  return out;
}

}  // namespace detail

std::vector<ExtensionFinding> find_extensions(std::span<const LowercasedRule> rules,
                                              const CompiledConfig& config, const Locale& locale) {
  std::vector<ExtensionFinding> findings;
  std::unordered_map<std::string, std::size_t> index;  // ext -> position in findings
  for (const LowercasedRule& entry : rules) {
    const Rule& rule = *entry.rule;
    // Absolute addresses name hosts, not files.
    if (is_http_url(rule.path)) continue;
    for (const std::string& ext : detail::path_extensions(entry.path, entry.literal)) {
      const auto info = config.extensions.find(ext);
      if (info == config.extensions.end()) continue;
      auto [slot, inserted] = index.try_emplace(ext, findings.size());
      if (inserted) {
        const ExtensionInfo& group = info->second;
        ExtensionFinding finding;
        finding.ext = ext;
        finding.category = group.category;
        finding.label = translate(locale, group.label);
        finding.risk = group.risk;
        if (group.tech) finding.tech = translate(locale, *group.tech);
        findings.push_back(std::move(finding));
      }
      ExtensionFinding& finding = findings[slot->second];
      ++finding.count;
      if (finding.examples.size() < kMaxExamples) finding.examples.push_back(PathLine{rule.path, rule.line});
    }
  }
  std::stable_sort(findings.begin(), findings.end(), [](const ExtensionFinding& a, const ExtensionFinding& b) {
    const int ra = risk_rank(a.risk);
    const int rb = risk_rank(b.risk);
    if (ra != rb) return ra < rb;
    if (a.count != b.count) return a.count > b.count;
    return a.ext < b.ext;
  });
  return findings;
}

std::vector<std::string> tech_list(std::span<const ExtensionFinding> findings) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const ExtensionFinding& finding : findings) {
    if (finding.tech && seen.insert(*finding.tech).second) out.push_back(*finding.tech);
  }
  return out;
}

}  // namespace korvex::recon
