#pragma once
// The leaderboard README of `korvex track`: for every AI crawler of the
// catalogue how many monitored sites block, restrict or leave it open, and
// per site the verdicts with its issue and sensitive-path counts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report.h"
#include "cli/track/site_list.h"
#include "model/verdict.h"

namespace korvex::cli {

struct LeaderboardRow {
  std::string domain;
  std::string label;     // the site's name, else its domain
  std::string category;  // "general" when the site has none
  std::vector<Verdict> verdicts;  // one per AI crawler name
  std::uint64_t issues = 0;       // errors and warnings
  std::uint64_t sensitive_paths = 0;
  std::uint16_t status = 0;
  bool html = false;
};

// The row of one site from the audit of its fetched answer. A crawler name
// the report does not list counts as open.
LeaderboardRow leaderboard_row(const SiteEntry& site, const Report& report, const std::vector<std::string>& ai_names,
                               std::uint16_t status, bool html);

// The README text; `today` is the date shown in its head.
std::string render_leaderboard(std::string_view title, std::string_view today,
                               const std::vector<std::string>& ai_names, const std::vector<LeaderboardRow>& rows);

}  // namespace korvex::cli
