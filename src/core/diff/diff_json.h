#pragma once
// The semantic diff as JSON: one object whose keys follow the fields of
// ReportDiff, none ever left out. The compact text is what the Python
// function diff_json returns; the pretty text is what the diff command
// prints. Neither ends with a line end.

#include <string>

#include "diff/report_diff.h"
#include "util/json_writer.h"

namespace korvex {

std::string diff_json_compact(const ReportDiff& diff);
std::string diff_json_pretty(const ReportDiff& diff);

// Writes the diff object in the writer's layout.
void write_diff_json(const ReportDiff& diff, json::Writer& writer);

}  // namespace korvex
