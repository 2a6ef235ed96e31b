#pragma once
// The access check: the robots.txt asked for once with the browser's
// User-Agent and once with each catalogued crawler's, every answer compared
// with the browser's, as a small text table.

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/http_client.h"
#include "config/compiled_config.h"

namespace korvex::cli {

// Bodies larger than this count as unreadable: the row then compares an empty body.
inline constexpr std::size_t kProbeBodyLimit = 10 * 1024 * 1024;
inline constexpr int kProbeRedirects = 5;

struct ProbeResponse {
  std::uint16_t status = 0;  // 0 when no answer came
  std::string body;          // the failure's description when no answer came
  HttpFailure failure = HttpFailure::none;  // why no answer came
};

// One GET with only the User-Agent set by us, following up to five
// redirects hop by hop; a sixth is no answer. Never fails: no answer is status 0 with the description and
// the kind of the failure.
ProbeResponse fetch_status_and_body(std::string_view url, std::string_view user_agent,
                                    std::uint64_t timeout_seconds);

// The table for origin + "/robots.txt": a header line, the browser's
// baseline, then one line per crawler with a User-Agent, in configuration
// order, joined by "\n" without a final line end.
std::string probe_real_access(std::string_view origin, const CompiledConfig& config, std::uint64_t timeout_seconds);

}  // namespace korvex::cli
