#pragma once
// API entry points, documents and operational endpoints among the rule paths,
// each with its configured kind and the version segment the path names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/compiled_config.h"
#include "model/robots.h"
#include "recon/common.h"

namespace korvex::recon {

struct ApiFinding {
  std::string path;  // as written in the file
  std::uint32_t line = 0;
  std::string kind;  // of the first configured signature that matched
  std::optional<std::string> version;  // such as "v2"; absent when the path has none

  bool operator==(const ApiFinding&) const = default;
};

// One finding per distinct rule path that a configured signature matches,
// grouped by the order of the signatures' kinds, then by line.
std::vector<ApiFinding> api_findings(const ReconInput& input, const CompiledConfig& config);

// Stable sort by the position of the finding's kind in `kinds` (unknown kinds
// last), then by line.
void sort_api_findings(std::vector<ApiFinding>& findings, std::span<const std::string> kinds);

}  // namespace korvex::recon
