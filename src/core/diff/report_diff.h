#pragma once
// The semantic diff of two analysed robots.txt files: whether the rules
// changed, which crawlers gained or lost access, which sensitive paths and
// issues appeared or went away, which sitemaps were added or removed, how the
// rule count moved, and the line diff of the two texts. It reads only the two
// analyses' texts and reports, and owns copies of everything it keeps.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "analysis/report.h"

namespace korvex {

// A crawler whose verdict differs between the two reports.
struct BotChange {
  std::string name;
  std::string category;  // as the new report gives it
  Verdict old_verdict = Verdict::open;
  Verdict new_verdict = Verdict::open;
};

// A security finding of one report that the other lacks.
struct DiffFinding {
  std::string path;
  std::string category;
  std::string severity;
  std::string reason;
};

// An issue of one report that the other lacks.
struct DiffIssue {
  std::string id;
  std::string level;  // "error", "warning" or "info"
  std::string message;
};

// Every list keeps the order of the report it comes from, duplicates included.
struct ReportDiff {
  bool is_changed = false;    // the content lines differ
  bool text_changed = false;  // the texts differ once trimmed
  std::vector<BotChange> bot_changes;  // in the new report's crawler order
  std::vector<DiffFinding> new_security_findings;
  std::vector<DiffFinding> resolved_security_findings;
  std::vector<DiffIssue> new_issues;
  std::vector<DiffIssue> resolved_issues;
  std::vector<std::string> added_sitemaps;
  std::vector<std::string> removed_sitemaps;
  std::uint64_t old_rules_count = 0;
  std::uint64_t new_rules_count = 0;
  std::string unified_text_diff;  // empty unless text_changed
};

// Compares an old and a new analysis. Findings match on path and category,
// issues on id and message (the line numbers a message names left out),
// crawlers on name, sitemaps on their address; the rest of each record is
// copied, not compared. Never fails.
ReportDiff diff_reports(const Analysis& old_analysis, const Analysis& new_analysis);

// One finding per path, the first, in order of first appearance: a path
// disallowed in many groups is one sensitive path to the reader, however
// many lines name it.
std::vector<const DiffFinding*> findings_by_path(std::span<const DiffFinding> findings);

// Whether the diff is worth a notice: a crawler's verdict changed, a new
// finding of severity "high" or a new issue of level "error" appeared.
// Anything resolved never counts.
bool is_high_impact(const ReportDiff& diff);

}  // namespace korvex
