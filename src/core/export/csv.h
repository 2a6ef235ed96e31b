#pragma once
// The spreadsheet tabs written out as text: each tab as CSV or TSV, and all
// four folded into one tagged table of seven columns, in which every row
// names the tab it came from (the command line's "csv" format).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "export/tabs.h"
#include "i18n/locale.h"

namespace korvex {

// Every data row of the four tabs, in tab order, as (sheet, item, type,
// value, line, status, notes).
Table tagged_table(const Report& report, std::span<const SecurityCategory> categories, const Locale& locale);

// The tagged table as CSV.
std::string render_tagged_csv(const Report& report, const CompiledConfig& config, const Locale& locale);

// Each tab as CSV text, with its key, in tab order.
std::vector<std::pair<std::string, std::string>> csv_tabs(const Report& report,
                                                          std::span<const SecurityCategory> categories,
                                                          const Locale& locale);

// "all": the tagged table as TSV; a tab key (exactly): that tab as TSV;
// any other text names nothing.
std::optional<std::string> report_tsv(const Report& report, std::span<const SecurityCategory> categories,
                                      const Locale& locale, std::string_view tab);

// Cells joined by ",", every line, the last included, ending in CR LF.
std::string table_to_csv(std::span<const std::string> header, std::span<const std::vector<std::string>> rows);

// Cells joined by TAB, every line, the last included, ending in LF.
std::string table_to_tsv(std::span<const std::string> header, std::span<const std::vector<std::string>> rows);

// Every cell of CSV and TSV text that begins with "=", "+", "-", "@", TAB or
// CR, unless the whole cell is a number, is written with one leading
// apostrophe, so that a spreadsheet shows it as text and never runs it as a
// formula.

// Marked as above; then quoted, with every double quote doubled, when the
// cell holds a double quote, a comma, CR or LF; otherwise unchanged.
std::string csv_cell(std::string_view cell);

// Marked as above; then every TAB, CR and LF turned into one space; nothing
// quoted.
std::string tsv_cell(std::string_view cell);

}  // namespace korvex
