/*
 * Builds the plain-text audit summary. It starts with a header that names the final URL, the site
 * URL or the typed target, followed by the counts. Then come the errors and warnings sorted by
 * level and line, the security findings in report order, and the numbered recommended actions. The
 * issue list holds pointers into the report's own issue vector, so the report must stay alive and
 * unchanged while they are sorted and printed. Columns are padded by code points rather than
 * bytes.
 */
#include "cli/summary.h"

#include <algorithm>

#include "export/actions.h"
#include "util/unicode.h"

namespace korvex::cli {

std::string format_summary_header(std::string_view label, std::uint64_t errors, std::uint64_t warnings,
                                  std::uint64_t notes, std::uint64_t security_findings, std::uint64_t ai_blocked,
                                  std::uint64_t ai_total) {
  std::string out(label);
  out += "\n  errors " + std::to_string(errors) + ", warnings " + std::to_string(warnings) + ", notes " +
         std::to_string(notes) + "; security findings " + std::to_string(security_findings) +
         "; AI training crawlers blocked " + std::to_string(ai_blocked) + "/" + std::to_string(ai_total) + "\n\n";
  return out;
}

std::vector<const Issue*> collect_issue_refs(const std::vector<Issue>& issues) {
  std::vector<const Issue*> refs;
  for (const Issue& issue : issues) {
    // Notes and any other level are left out here; they appear only as a count in the header.
    if (issue.level == Level::error || issue.level == Level::warning) refs.push_back(&issue);
  }
  return refs;
}

void sort_issues_for_summary(std::vector<const Issue*>& issues) {
  std::stable_sort(issues.begin(), issues.end(), [](const Issue* a, const Issue* b) {
    // Levels order by their numeric enum value.
    if (a->level != b->level) return static_cast<int>(a->level) < static_cast<int>(b->level);
    // Of two issues where only one has a line, the one with the line sorts first.
    if (a->line.has_value() != b->line.has_value()) return a->line.has_value();
    // This is reached only when both have a line or neither does. With neither, 0 < 0 is false, so
    // stable_sort keeps their report order.
    return a->line.value_or(0) < b->line.value_or(0);
  });
}

namespace {

void pad_right(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t chars = unicode::char_count(text);
  // Text at or past the width is not cut. For example, "warning" has 7 code points and gets no
  // padding, while a longer severity pushes the rest of its line to the right.
  if (chars < width) out.append(width - chars, ' ');
}

void pad_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t chars = unicode::char_count(text);
  // Right-aligns the text: "L12" gets two spaces in front to fill 5.
  if (chars < width) out.append(width - chars, ' ');
  out += text;
}

std::string line_label(std::optional<std::uint32_t> line) {
  std::string label;
  if (line) {
    // An issue without a line gets an empty label, which pad_left turns into five spaces.
    label = 'L';
    label += std::to_string(*line);
  }
  return label;
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    default:
      // Any level other than error and warning prints as info. Security findings print their own
      // severity text instead.
      return "info";
  }
}

}  // namespace

std::string render_audit_summary(const Analysis& analysis, std::string_view target) {
  const Report& report = analysis.report;
  // The label prefers the final URL, then the site URL, and falls back to the target as typed.
  const std::string label = report.source.final_url   ? *report.source.final_url
                            : report.source.site_url ? *report.source.site_url
                                                     : std::string(target);
  const ReportSummary& s = report.summary;
  std::string out = format_summary_header(label, s.issues.errors, s.issues.warnings, s.issues.notes,
                                          s.security_findings, s.ai_training.blocked, s.ai_training.total);

  std::vector<const Issue*> issues = collect_issue_refs(report.issues);
  sort_issues_for_summary(issues);
  for (const Issue* issue : issues) {
    pad_right(out, level_label(issue->level), 7);
    out += ' ';
    pad_left(out, line_label(issue->line), 5);
    out += "  ";
    out += issue->message;
    out += '\n';
  }
  for (const SecurityFinding& finding : report.security) {
    pad_right(out, finding.severity, 7);
    out += ' ';
    pad_left(out, line_label(finding.line), 5);
    out += "  Disallow: " + finding.path + " (" + finding.category + ", " + finding.reason + ")\n";
  }

  out += "\nRecommended actions:\n";
  // analysis.config and analysis.locale are dereferenced without a check, so both must be set.
  const std::vector<std::string> actions =
      build_recommended_actions(report, analysis.config->config.security.categories, *analysis.locale);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Actions are numbered from 1.
    out += std::to_string(i + 1) + ". " + actions[i] + "\n";
  }
  return out;
}

}  // namespace korvex::cli
