/*
 * Serializes a ReportDiff to JSON through json::Writer. write_diff_json emits one object with its
 * keys in a fixed order, and shared helpers write the two finding lists and the two issue lists.
 * The compact and pretty entry points differ only in the layout they hand to render, which
 * collects the writer's output into a string.
 */
#include "diff/diff_json.h"

#include <string_view>
#include <vector>

#include "export/report_json.h"

namespace korvex {
namespace {

// Room a diff text starts with; it grows as needed.
constexpr std::size_t kInitialCapacity = 128;

// Each finding becomes an object of path, category, severity and reason. The key and brackets are
// written unconditionally, so an empty list still appears as [].
void write_diff_findings(json::Writer& w, std::string_view key, const std::vector<DiffFinding>& findings) {
  w.key(key);
  w.begin_array();
  for (const DiffFinding& f : findings) {
    w.begin_object();
    json_field(w, "path", f.path);
    json_field(w, "category", f.category);
    json_field(w, "severity", f.severity);
    json_field(w, "reason", f.reason);
    w.end_object();
  }
  w.end_array();
}

void write_diff_issues(json::Writer& w, std::string_view key, const std::vector<DiffIssue>& issues) {
  w.key(key);
  w.begin_array();
  for (const DiffIssue& i : issues) {
    w.begin_object();
    json_field(w, "id", i.id);
    json_field(w, "level", i.level);
    json_field(w, "message", i.message);
    w.end_object();
  }
  w.end_array();
}

// The writer appends into out; the reservation is only a starting size.
std::string render(const ReportDiff& diff, json::Layout layout) {
  std::string out;
  out.reserve(kInitialCapacity);
  json::Writer writer(out, layout);
  write_diff_json(diff, writer);
  return out;
}

}  // namespace

// Every key is written unconditionally and in this order, so the object has the same keys and key
// order for any diff, empty lists included.
void write_diff_json(const ReportDiff& diff, json::Writer& w) {
  w.begin_object();
  json_field(w, "is_changed", diff.is_changed);
  json_field(w, "text_changed", diff.text_changed);
  w.key("bot_changes");
  w.begin_array();
  for (const BotChange& c : diff.bot_changes) {
    w.begin_object();
    json_field(w, "name", c.name);
    json_field(w, "category", c.category);
    json_field(w, "old_verdict", c.old_verdict);
    json_field(w, "new_verdict", c.new_verdict);
    w.end_object();
  }
  w.end_array();
  write_diff_findings(w, "new_security_findings", diff.new_security_findings);
  write_diff_findings(w, "resolved_security_findings", diff.resolved_security_findings);
  write_diff_issues(w, "new_issues", diff.new_issues);
  write_diff_issues(w, "resolved_issues", diff.resolved_issues);
  json_field(w, "added_sitemaps", diff.added_sitemaps);
  json_field(w, "removed_sitemaps", diff.removed_sitemaps);
  json_field(w, "old_rules_count", diff.old_rules_count);
  json_field(w, "new_rules_count", diff.new_rules_count);
  json_field(w, "unified_text_diff", diff.unified_text_diff);
  w.end_object();
}

std::string diff_json_compact(const ReportDiff& diff) { return render(diff, json::Layout::compact); }

std::string diff_json_pretty(const ReportDiff& diff) { return render(diff, json::Layout::pretty); }

}  // namespace korvex
