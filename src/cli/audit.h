#pragma once
// The audit command: one robots.txt from an address, a file or standard
// input, analysed, rendered in the chosen format, optionally followed by the
// access check, written out, and an exit code for CI gates.

#include <cstdint>
#include <string>

#include "cli/definition.h"
#include "util/result.h"

namespace korvex::cli {

// The report schema's address on the product's site.
inline constexpr std::string_view kReportSchemaUrl = "https://korvex.dev/schema/report.schema.json";

// 0, or 1 when a --fail-on or --fail-on-security condition is met; a failure
// is one message for the "korvex: {}" line.
Result<int> audit_command(const AuditArgs& args);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.000Z", whole seconds.
std::string utc_timestamp();
// The same for a given number of seconds since 1970 (negative counts as 0).
std::string utc_timestamp_at(std::int64_t seconds);

}  // namespace korvex::cli
