#pragma once
// File types named by the rule paths (back-ups, logs, keys, source maps,
// documents, server-side scripts...) and the server technologies they imply.
// Which extensions count and how risky they are comes from the configuration.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/report_context.h"
#include "recon/common.h"

namespace korvex::recon {

struct ExtensionFinding {
  std::string ext;       // lower case, without the dot
  std::string category;  // as configured
  std::string label;     // translated
  std::string risk;      // as configured
  std::optional<std::string> tech;  // translated; absent when the group has none
  std::uint32_t count = 0;          // rule paths naming the extension
  std::vector<PathLine> examples;   // the first three of them, as written

  bool operator==(const ExtensionFinding&) const = default;
};

// The sort rank of a risk: 0 for exactly "high", 1 for exactly "medium", 2
// for anything else, "low" included.
int risk_rank(std::string_view risk);

// The extensions a lower-cased rule path names, each once, in the order found.
std::vector<std::string> path_extensions(std::string_view lower_path);

namespace detail {
// path_extensions with the path's literal_pattern already at hand.
std::vector<std::string> path_extensions(std::string_view lower_path, std::string_view literal);
}  // namespace detail

// The configured extensions that the rules name, riskiest and most frequent first.
std::vector<ExtensionFinding> find_extensions(std::span<const LowercasedRule> rules,
                                              const CompiledConfig& config, const Locale& locale);

// The distinct technologies of the sorted findings, in their order.
std::vector<std::string> tech_list(std::span<const ExtensionFinding> findings);

}  // namespace korvex::recon
