#pragma once
// The diff command: two robots.txt files analysed with the same settings,
// their semantic diff printed as Markdown, JSON or a short social text.

#include "cli/definition.h"
#include "util/result.h"

namespace korvex::cli {

// 0, or 1 with --fail-on-change when the rules changed; a failure is one
// message for the "korvex: {}" line.
Result<int> diff_command(const DiffArgs& args);

}  // namespace korvex::cli
