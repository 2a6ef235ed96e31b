#pragma once
// The report as a small workbook of four tabs for people who review audits
// in a spreadsheet: the rules, the sitemaps with the facts of the fetch, the
// issues, and everything the reconnaissance and the security check found.
// Headers and labels are translated; cells are plain text, and escaping
// belongs to the CSV and TSV writers.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/report.h"
#include "config/config.h"
#include "i18n/locale.h"

namespace korvex {

// One spreadsheet table. Every row has as many cells as the header.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The four tabs of one report, in tab order.
struct Tabs {
  Table rules;     // 6 columns
  Table sitemaps;  // 6 columns; the first row describes the robots.txt itself
  Table issues;    // 4 columns
  Table recon;     // 5 columns
};

// The tab keys, in the order in which the tabs are listed everywhere.
inline constexpr std::array<std::string_view, 4> kTabKeys = {"rules", "sitemaps", "issues", "recon"};

Tabs build_tabs(const Report& report, std::span<const SecurityCategory> categories, const Locale& locale);

// The tab of a key, exactly one of kTabKeys (no case folding); null otherwise.
const Table* find_tab(const Tabs& tabs, std::string_view key);

// Each key with its label, "csv.tab.{key}" translated, in the given order.
std::vector<std::pair<std::string, std::string>> tab_label_pairs(std::span<const std::string_view> keys,
                                                                 const Locale& locale);

// A header row: "csv.{key}" translated for each column key.
std::vector<std::string> translate_row(std::span<const std::string_view> keys, const Locale& locale);

}  // namespace korvex
