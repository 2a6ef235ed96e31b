#include "diff/diff_text.h"

#include <initializer_list>
#include <string>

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

// The social text with the first `shown` crawler changes; the others, when
// there are any, are counted in one line after them.
std::string social_text(const ReportDiff& diff, std::string_view domain, std::optional<std::string_view> diff_url,
                        std::size_t shown) {
  std::string out;
  append_all(out, {"robots.txt change at ", domain, "\n\n"});
  if (!diff.bot_changes.empty()) {
    const std::size_t total = diff.bot_changes.size();
    if (shown > total) shown = total;
    for (std::size_t i = 0; i < shown; ++i) out += bot_change_line(diff.bot_changes[i]);
    if (shown < total) out += more_changes_line(total - shown);
    out += '\n';
  }
  if (!diff.new_security_findings.empty())
    append_all(out, {"\u26A0\uFE0F ", std::to_string(diff.new_security_findings.size()),
                     " newly listed sensitive path(s)\n\n"});
  if (diff.bot_changes.empty() && diff.new_security_findings.empty())
    append_all(out, {rule_counts(diff), "; no crawler verdict changed.\n\n"});
  if (diff_url) append_all(out, {"Diff: ", *diff_url, "\n"});
  out += "Audited by korvex\n";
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
    for (const DiffFinding& f : diff.new_security_findings)
      append_all(out, {"| `", table_path(f.path), "` | ", f.category, " | ", f.severity, " | ", f.reason, " |\n"});
    out += '\n';
  }
  if (!diff.resolved_security_findings.empty()) {
    out += "#### No longer listed\n\n";
    bool first = true;
    for (const DiffFinding& f : diff.resolved_security_findings) {
      if (!first) out += '\n';
      first = false;
      append_all(out, {"- `", f.path, "` (", f.category, ")"});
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
  return social_text(diff, domain, diff_url, diff.bot_changes.size());
}

std::string render_diff_social(const ReportDiff& diff, std::string_view domain,
                               std::optional<std::string_view> diff_url, std::size_t max_chars) {
  std::string full = render_diff_social(diff, domain, diff_url);
  if (unicode::char_count(full) <= max_chars) return full;
  // Only the crawler changes grow with the diff: keep as many of the first
  // ones as fit beside every other line and the line counting the rest.
  const std::size_t total = diff.bot_changes.size();
  const std::size_t frame = unicode::char_count(social_text(diff, domain, diff_url, 0));
  std::size_t shown = 0;
  if (total > 0 && frame <= max_chars) {
    std::size_t kept_chars = 0;  // the change lines kept so far
    while (shown + 1 < total) {
      const std::size_t next = kept_chars + unicode::char_count(bot_change_line(diff.bot_changes[shown]));
      const std::size_t chars = frame - unicode::char_count(more_changes_line(total)) + next +
                                unicode::char_count(more_changes_line(total - shown - 1));
      if (chars > max_chars) break;
      kept_chars = next;
      ++shown;
    }
  }
  std::string text = social_text(diff, domain, diff_url, shown);
  // A domain or diff address long enough to fill the limit alone: the text
  // is cut there rather than refused whole by the receiver.
  if (unicode::char_count(text) > max_chars) text.resize(unicode::take_chars(text, max_chars).size());
  return text;
}

}  // namespace korvex
