#pragma once
// Timestamps as the tool writes them: UTC, whole seconds,
// "YYYY-MM-DDTHH:MM:SS.000Z". Audit options, census records and summaries,
// and track snapshots all carry them.

#include <cstdint>
#include <string>

namespace korvex::cli {

// The current UTC time.
std::string utc_timestamp();
// The same for a given number of seconds since 1970 (negative counts as 0).
std::string utc_timestamp_at(std::int64_t seconds);

}  // namespace korvex::cli
