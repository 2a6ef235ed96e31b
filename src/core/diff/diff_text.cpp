#include "diff/diff_text.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace korvex {
namespace {

std::string_view verdict_mark(Verdict verdict) {
  switch (verdict) {
    case Verdict::open: return "\u2705";
    case Verdict::partial: return "\u26A0\uFE0F";
    case Verdict::blocked: return "\U0001F6D1";
  }
  return "\u2705";
}

// A path inside a table cell: "|" would end the cell.
std::string table_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// The fence around a block of file text: one backtick more than the longest
// run of backticks in the text, and never fewer than three, so that no line
// of the file can end the block early and turn the rest into markup.
std::string code_fence(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return std::string(longest < 3 ? 3 : longest + 1, '`');
}

void append_all(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) out += part;
}

std::string rule_counts(const ReportDiff& diff) {
  return std::to_string(diff.old_rules_count) + " rules before, " + std::to_string(diff.new_rules_count) + " after";
}

std::string bot_change_line(const BotChange& c) {
  std::string out;
  append_all(out, {verdict_mark(c.new_verdict), " ", c.name, ": ", verdict_word(c.old_verdict), " \u2192 ",
                   verdict_word(c.new_verdict), "\n"});
  return out;
}

std::string more_changes_line(std::size_t count) {
  return "\u2026 and " + std::to_string(count) + " more crawler change(s)\n";
}

// Which lines the social text holds: all of them, or, shortened to a limit,
// the first `changes` crawler changes (the others counted in one line) and
// perhaps not the diff link, the head or the summary sentence.
struct Shown {
  std::size_t changes = SIZE_MAX;
  bool link = true;     // "Diff: {address}"
  bool head = true;     // "robots.txt change at {domain}" and its blank line
  bool summary = true;  // the sensitive-path or rule-count sentence and its blank line
};

constexpr std::string_view kClosingLine = "Audited by korvex\n";

std::string social_text(const ReportDiff& diff, std::string_view domain, std::optional<std::string_view> diff_url,
                        const Shown& shown) {
  std::string out;
  if (shown.head) append_all(out, {"robots.txt change at ", domain, "\n\n"});
  if (!diff.bot_changes.empty()) {
    const std::size_t total = diff.bot_changes.size();
    const std::size_t lines = std::min(shown.changes, total);
    for (std::size_t i = 0; i < lines; ++i) out += bot_change_line(diff.bot_changes[i]);
    if (lines < total) out += more_changes_line(total - lines);
    out += '\n';
  }
  if (shown.summary) {
    if (!diff.new_security_findings.empty())
      append_all(out, {"\u26A0\uFE0F ", std::to_string(findings_by_path(diff.new_security_findings).size()),
                       " newly listed sensitive path(s)\n\n"});
    if (diff.bot_changes.empty() && diff.new_security_findings.empty())
      append_all(out, {rule_counts(diff), "; no crawler verdict changed.\n\n"});
  }
  if (diff_url && shown.link) append_all(out, {"Diff: ", *diff_url, "\n"});
  out += kClosingLine;
  return out;
}

}  // namespace

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::open: return "Open";
    case Verdict::partial: return "Restricted";
    case Verdict::blocked: return "Blocked";
  }
  return "Open";
}

std::string render_diff_markdown(const ReportDiff& diff, std::string_view domain) {
  std::string out;
  append_all(out, {"### robots.txt changes for `", domain, "`\n\n"});
  if (!diff.is_changed) {
    out += "No changes.\n";
    return out;
  }
  append_all(out, {rule_counts(diff), ".\n\n"});

  if (!diff.bot_changes.empty()) {
    out += "#### Crawler access changes\n\n| Crawler | Category | Before | After |\n| --- | --- | --- | --- |\n";
    for (const BotChange& c : diff.bot_changes)
      append_all(out, {"| **", c.name, "** | ", c.category, " | ", verdict_word(c.old_verdict), " | **",
                       verdict_word(c.new_verdict), "** |\n"});
    out += '\n';
  }
  if (!diff.new_security_findings.empty()) {
    out += "#### Newly listed sensitive paths\n\n| Path | Category | Severity | Why |\n| --- | --- | --- | --- |\n";
    for (const DiffFinding* f : findings_by_path(diff.new_security_findings))
      append_all(out, {"| `", table_path(f->path), "` | ", f->category, " | ", f->severity, " | ", f->reason, " |\n"});
    out += '\n';
  }
  if (!diff.resolved_security_findings.empty()) {
    out += "#### No longer listed\n\n";
    bool first = true;
    for (const DiffFinding* f : findings_by_path(diff.resolved_security_findings)) {
      if (!first) out += '\n';
      first = false;
      append_all(out, {"- `", f->path, "` (", f->category, ")"});
    }
    out += "\n\n";
  }
  if (!diff.new_issues.empty()) {
    out += "#### New issues\n\n";
    for (const DiffIssue& i : diff.new_issues) append_all(out, {"- **", i.level, "** ", i.message, "\n"});
    out += '\n';
  }
  if (!diff.resolved_issues.empty()) {
    out += "#### Resolved issues\n\n";
    for (const DiffIssue& i : diff.resolved_issues) append_all(out, {"- ~~", i.message, "~~\n"});
    out += '\n';
  }
  if (!diff.added_sitemaps.empty() || !diff.removed_sitemaps.empty()) {
    out += "#### Sitemaps\n\n";
    for (const std::string& url : diff.added_sitemaps) append_all(out, {"- added <", url, ">\n"});
    for (const std::string& url : diff.removed_sitemaps) append_all(out, {"- removed <", url, ">\n"});
    out += '\n';
  }
  if (!diff.unified_text_diff.empty()) {
    const std::string fence = code_fence(diff.unified_text_diff);
    append_all(out, {"<details><summary>Text diff</summary>\n\n", fence, "diff\n", diff.unified_text_diff, fence,
                     "\n\n</details>\n\n"});
  }
  return out;
}

std::string render_diff_social(const ReportDiff& diff, std::string_view domain,
                               std::optional<std::string_view> diff_url) {
  return social_text(diff, domain, diff_url, Shown{});
}

std::string render_diff_social(const ReportDiff& diff, std::string_view domain,
                               std::optional<std::string_view> diff_url, std::size_t max_chars) {
  std::string full = render_diff_social(diff, domain, diff_url);
  if (unicode::char_count(full) <= max_chars) return full;
  // Lines are left out whole, never cut: a cut could end the text inside the
  // diff link, or inside a character sequence such as an emoji joined by
  // U+200D, and would lose the closing line. First go the last crawler
  // changes (counted in one line instead, as many of the first ones kept as
  // fit), then the diff link, then the head, then the summary sentence.
  const std::size_t total = diff.bot_changes.size();
  std::vector<std::size_t> change_chars;
  change_chars.reserve(total);
  for (const BotChange& c : diff.bot_changes) change_chars.push_back(unicode::char_count(bot_change_line(c)));
  const Shown frames[] = {{0, true, true, true}, {0, false, true, true}, {0, false, false, true}, {0, false, false, false}};
  for (Shown shown : frames) {
    // The text without any change line nor the line counting them.
    std::size_t frame = unicode::char_count(social_text(diff, domain, diff_url, shown));
    if (total > 0) frame -= unicode::char_count(more_changes_line(total));
    std::optional<std::size_t> best;
    std::size_t kept = 0;
    for (std::size_t n = 0; n <= total && frame + kept <= max_chars; ++n) {
      if (n > 0) kept += change_chars[n - 1];
      const std::size_t count_line = n < total ? unicode::char_count(more_changes_line(total - n)) : 0;
      // All changes may fit where all but one and the count line do not.
      if (frame + kept + count_line <= max_chars) best = n;
    }
    if (best) {
      shown.changes = *best;
      return social_text(diff, domain, diff_url, shown);
    }
  }
  // A limit too small for anything but the closing line.
  return unicode::char_count(kClosingLine) <= max_chars ? std::string(kClosingLine) : std::string();
}

}  // namespace korvex
