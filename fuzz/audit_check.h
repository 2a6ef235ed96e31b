#pragma once
// The checks every target that runs the audit pipeline makes of its report.
// The JSON: both texts are UTF-8, the compact one reads back as an object
// whose "raw" member is the analysed text byte for byte, and the pretty one
// is the compact one with white space added outside strings. Every other
// rendering is UTF-8; the HTML page carries no script from the file and
// links only to web addresses; the file name's host part is a plain slug.

#include <string>

#include "analysis/engine.h"
#include "export/actions.h"
#include "export/csv.h"
#include "export/filename.h"
#include "export/html.h"
#include "export/markdown.h"
#include "export/report_json.h"
#include "export/tabs.h"
#include "fuzz_support.h"
#include "util/json_reader.h"

namespace korvex::fuzz {

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline void check_html(const std::string& html) {
  check(valid_utf8(html), "HTML page is UTF-8");
  const std::string lowered = ascii_lowered(html);
  check(lowered.find("<script") == std::string::npos, "no script element in the HTML page");
  // Text from the file has its quotes escaped, so a bare quote after
  // "href=" opens a real attribute.
  for (std::size_t at = lowered.find("href=\""); at != std::string::npos; at = lowered.find("href=\"", at + 1)) {
    const std::string_view target = std::string_view(lowered).substr(at + 6);
    check(target.starts_with("http://") || target.starts_with("https://"), "an HTML link goes to a web address",
          target.substr(0, 80));
  }
}

inline void check_report(const Analysis& analysis) {
  const Report& report = analysis.report;
  const std::string compact = report_json_compact(report);
  const std::string pretty = report_json_pretty(report);
  check(valid_utf8(compact), "compact report is UTF-8");
  check(valid_utf8(pretty), "pretty report is UTF-8");
  Result<json::Value> read = json::parse(compact);
  check(read.ok(), "compact report reads back", read.ok() ? std::string_view() : std::string_view(read.error()));
  check(read->is_object(), "the report is an object");
  const json::Value* raw = read->find("raw");
  check(raw != nullptr && raw->is_string() && raw->as_string() == analysis.text, "raw reads back as the analysed text",
        analysis.text);
  check(strip_json_space(pretty) == compact, "pretty report is the compact one with white space");

  const CompiledConfig& config = *analysis.config;
  const Locale& locale = *analysis.locale;
  const auto& categories = config.config.security.categories;
  check(valid_utf8(report_markdown(report, config, locale)), "Markdown report is UTF-8");
  check_html(report_html(report, config, locale));
  check(valid_utf8(render_tagged_csv(report, config, locale)), "tagged CSV is UTF-8");
  for (const auto& [key, csv] : csv_tabs(report, categories, locale)) check(valid_utf8(csv), "CSV tab is UTF-8", key);
  for (std::string_view tab : {"rules", "sitemaps", "issues", "recon", "all"}) {
    const std::optional<std::string> tsv = report_tsv(report, categories, locale, tab);
    check(tsv && valid_utf8(*tsv), "TSV is UTF-8", tab);
  }
  for (const std::string& action : build_recommended_actions(report, categories, locale))
    check(valid_utf8(action), "recommended action is UTF-8", action);

  const std::string filename = report_filename(report);
  const std::size_t slug_end = filename.find("-robots-audit-");
  check(slug_end != std::string::npos, "file name shape", filename);
  for (char c : std::string_view(filename).substr(0, slug_end))
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "file name host part is a slug", filename);
}

}  // namespace korvex::fuzz
