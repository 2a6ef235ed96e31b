#pragma once
// The audit command: one robots.txt from an address, a file or standard
// input, analysed, rendered in the chosen format, optionally followed by the
// access check, written out, and an exit code for CI gates.

#include <string_view>

#include "cli/definition.h"
#include "util/result.h"

namespace korvex::cli {

// The report schema's address on the product's site.
inline constexpr std::string_view kReportSchemaUrl = "https://korvex.dev/schema/report.schema.json";

// 0, or 1 when a --fail-on or --fail-on-security condition is met; a failure
// is one message for the "korvex: {}" line.
Result<int> audit_command(const AuditArgs& args);

}  // namespace korvex::cli
