#pragma once
// The checks every target that runs the audit pipeline makes of its report:
// both JSON texts are UTF-8, the compact one reads back as an object whose
// "raw" member is the analysed text byte for byte, and the pretty one is the
// compact one with white space added outside strings.

#include <string>

#include "analysis/engine.h"
#include "export/report_json.h"
#include "fuzz_support.h"
#include "util/json_reader.h"

namespace korvex::fuzz {

inline void check_report(const Analysis& analysis) {
  const std::string compact = report_json_compact(analysis.report);
  const std::string pretty = report_json_pretty(analysis.report);
  check(valid_utf8(compact), "compact report is UTF-8");
  check(valid_utf8(pretty), "pretty report is UTF-8");
  Result<json::Value> read = json::parse(compact);
  check(read.ok(), "compact report reads back", read.ok() ? std::string_view() : std::string_view(read.error()));
  check(read->is_object(), "the report is an object");
  const json::Value* raw = read->find("raw");
  check(raw != nullptr && raw->is_string() && raw->as_string() == analysis.text, "raw reads back as the analysed text",
        analysis.text);
  check(strip_json_space(pretty) == compact, "pretty report is the compact one with white space");
}

}  // namespace korvex::fuzz
