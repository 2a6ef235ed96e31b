#pragma once
// The plain-text audit summary, the default output of `audit`: a header
// with the counts, one line per error and warning, one per security finding,
// and the numbered recommended actions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "model/issue.h"

namespace korvex::cli {

// The label line and the counts, ending with an empty line.
std::string format_summary_header(std::string_view label, std::uint64_t errors, std::uint64_t warnings,
                                  std::uint64_t notes, std::uint64_t security_findings, std::uint64_t ai_blocked,
                                  std::uint64_t ai_total);

// The issues of level error or warning, in report order.
std::vector<const Issue*> collect_issue_refs(const std::vector<Issue>& issues);

// Errors before warnings; within a level by line, issues without a line
// last; equal keys keep their order.
void sort_issues_for_summary(std::vector<const Issue*>& issues);

// The summary of `analysis`; `target` is the audit target as typed, the
// label when the report names no address.
std::string render_audit_summary(const Analysis& analysis, std::string_view target);

}  // namespace korvex::cli
