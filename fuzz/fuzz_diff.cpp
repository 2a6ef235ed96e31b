// The semantic diff of two files, separated in the input by its first NUL
// byte (without one, the empty file is the old one). Both are audited with
// one shared configuration. The line edit script must rebuild both texts and
// be exactly the script of a plain longest-common-subsequence table walk
// (equal lines taken at once, a removal before an addition on ties); the
// fallback script for a tiny budget must still rebuild both; a file diffed
// against itself shows no change; the JSON reads back and every rendering is
// UTF-8.

#include <memory>
#include <string>
#include <vector>

#include "config/loader.h"
#include "diff/diff_json.h"
#include "diff/diff_text.h"
#include "diff/line_diff.h"
#include "diff/report_diff.h"
#include "fuzz_support.h"
#include "util/json_reader.h"
#include "shared_engine.h"
#include "util/unicode.h"

using namespace korvex;
using korvex::fuzz::english;
using korvex::fuzz::shared_config;
using korvex::fuzz::check;

namespace {

using Lines = std::vector<std::string_view>;

// The script read one way gives the old lines, the other way the new ones.
void check_rebuilds(const std::vector<LineOp>& script, const Lines& a, const Lines& b, const char* what) {
  Lines old_lines;
  Lines new_lines;
  for (const LineOp& op : script) {
    if (op.kind != LineOpKind::added) old_lines.push_back(op.line);
    if (op.kind != LineOpKind::removed) new_lines.push_back(op.line);
  }
  check(old_lines == a && new_lines == b, what);
}

// Table cells the reference walk may fill; larger pairs skip it.
constexpr std::size_t kTableCells = std::size_t{1} << 20;

std::vector<LineOp> reference_script(const Lines& a, const Lines& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::vector<LineOp> script;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      script.push_back({LineOpKind::equal, a[i++]});
      ++j;
    } else if (j == m || (i < n && lcs[i + 1][j] >= lcs[i][j + 1])) {
      script.push_back({LineOpKind::removed, a[i++]});
    } else {
      script.push_back({LineOpKind::added, b[j++]});
    }
  }
  return script;
}

bool same_script(const std::vector<LineOp>& x, const std::vector<LineOp>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k)
    if (x[k].kind != y[k].kind || x[k].line != y[k].line) return false;
  return true;
}

void check_json(const std::string& text, const char* what) {
  check(fuzz::valid_utf8(text), what, text);
  Result<json::Value> read = json::parse(text);
  check(read.ok() && read->is_object(), what, read.ok() ? std::string_view(text) : std::string_view(read.error()));
}

void check_renderings(const ReportDiff& diff) {
  const std::string compact = diff_json_compact(diff);
  check_json(compact, "diff JSON reads back");
  check(fuzz::strip_json_space(diff_json_pretty(diff)) == compact, "pretty diff JSON is the compact one with white space");
  check(fuzz::valid_utf8(render_diff_markdown(diff, "example.com")), "diff Markdown is UTF-8");
  check(fuzz::valid_utf8(render_diff_social(diff, "example.com", "https://example.com/diff")), "diff post is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  const std::string old_text = unicode::decode_utf8_lossy(cut == std::string_view::npos ? "" : input.substr(0, cut));
  const std::string new_text =
      unicode::decode_utf8_lossy(cut == std::string_view::npos ? input : input.substr(cut + 1));

  const Lines a = text_lines(old_text);
  const Lines b = text_lines(new_text);
  bool exact = false;
  const std::vector<LineOp> script = detail::line_edit_script(a, b, detail::kFrontierBudget, &exact);
  check_rebuilds(script, a, b, "the edit script rebuilds both texts");
  if (exact && (a.size() + 1) * (b.size() + 1) <= kTableCells) {
    check(same_script(script, reference_script(a, b)), "the edit script is the table walk's");
  }
  check_rebuilds(detail::line_edit_script(a, b, 0, nullptr), a, b, "the fallback script rebuilds both texts");
  check(unified_line_diff(old_text, new_text).empty() == (a == b), "the line diff is empty exactly for equal lines");

  Options options;
  options.site_url = "https://www.example.com/";
  const Analysis old_analysis = run_audit(old_text, options, shared_config(), english());
  const Analysis new_analysis = run_audit(new_text, options, shared_config(), english());

  const ReportDiff same = diff_reports(new_analysis, new_analysis);
  check(!same.is_changed && !same.text_changed && same.bot_changes.empty() && same.new_security_findings.empty() &&
            same.resolved_security_findings.empty() && same.new_issues.empty() && same.resolved_issues.empty() &&
            same.added_sitemaps.empty() && same.removed_sitemaps.empty() && same.unified_text_diff.empty() &&
            same.old_rules_count == same.new_rules_count,
        "a file diffed against itself shows no change", new_text);

  const ReportDiff diff = diff_reports(old_analysis, new_analysis);
  check(diff.text_changed || diff.unified_text_diff.empty(), "a line diff only for changed texts");
  check_renderings(diff);
  return 0;
}
