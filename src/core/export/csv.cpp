#include "export/csv.h"

#include <algorithm>
#include <array>

namespace korvex {

namespace {

constexpr std::array<std::string_view, 7> kTaggedColumns = {"tagged.sheet", "tagged.item", "tagged.type",
                                                            "tagged.value", "line",        "tagged.status",
                                                            "notes"};

void append_csv_cell(std::string& out, std::string_view cell) {
  if (cell.find_first_of("\",\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_tsv_cell(std::string& out, std::string_view cell) {
  for (char c : cell) out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
}

template <typename AppendCell>
std::string table_text(std::span<const std::string> header, std::span<const std::vector<std::string>> rows,
                       char separator, std::string_view line_end, AppendCell append_cell) {
  std::string out;
  auto append_line = [&](std::span<const std::string> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += separator;
      append_cell(out, cells[i]);
    }
    out += line_end;
  };
  append_line(header);
  for (const std::vector<std::string>& row : rows) append_line(row);
  return out;
}

}  // namespace

Table tagged_table(const Report& report, std::span<const SecurityCategory> categories, const Locale& locale) {
  Tabs tabs = build_tabs(report, categories, locale);
  const auto labels = tab_label_pairs(kTabKeys, locale);
  const std::string& rules_label = labels[0].second;
  const std::string& sitemaps_label = labels[1].second;
  const std::string& issues_label = labels[2].second;
  const std::string& recon_label = labels[3].second;

  Table table{translate_row(kTaggedColumns, locale), {}};
  table.rows.reserve(tabs.rules.rows.size() + tabs.sitemaps.rows.size() + tabs.issues.rows.size() +
                     tabs.recon.rows.size());
  // Cells are moved out of the tabs, which are not used afterwards.
  // The rules of one group stand together: their status is translated once.
  std::string group;
  std::string status;
  for (std::vector<std::string>& r : tabs.rules.rows) {
    if (status.empty() || r[1] != group) {
      group = r[1];
      status = translate(locale, "csv.group", {{"n", group}});
    }
    table.rows.push_back({rules_label, std::move(r[0]), std::move(r[2]), std::move(r[3]), std::move(r[4]), status,
                          std::move(r[5])});
  }
  for (std::vector<std::string>& r : tabs.sitemaps.rows) {
    table.rows.push_back({sitemaps_label, std::move(r[0]), std::move(r[4]), std::move(r[1]), std::move(r[2]),
                          std::move(r[3]), std::move(r[5])});
  }
  for (std::vector<std::string>& r : tabs.issues.rows) {
    table.rows.push_back({issues_label, std::move(r[1]), std::move(r[0]), "", std::move(r[2]), "", std::move(r[3])});
  }
  for (std::vector<std::string>& r : tabs.recon.rows) {
    table.rows.push_back({recon_label, std::move(r[0]), std::move(r[2]), std::move(r[1]), std::move(r[3]), "",
                          std::move(r[4])});
  }
  return table;
}

std::string render_tagged_csv(const Report& report, const CompiledConfig& config, const Locale& locale) {
  const Table table = tagged_table(report, config.config.security.categories, locale);
  return table_to_csv(table.header, table.rows);
}

std::vector<std::pair<std::string, std::string>> csv_tabs(const Report& report,
                                                          std::span<const SecurityCategory> categories,
                                                          const Locale& locale) {
  const Tabs tabs = build_tabs(report, categories, locale);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(kTabKeys.size());
  for (std::string_view key : kTabKeys) {
    const Table& tab = *find_tab(tabs, key);
    out.emplace_back(std::string(key), table_to_csv(tab.header, tab.rows));
  }
  return out;
}

std::optional<std::string> report_tsv(const Report& report, std::span<const SecurityCategory> categories,
                                      const Locale& locale, std::string_view tab) {
  if (tab == "all") {
    const Table table = tagged_table(report, categories, locale);
    return table_to_tsv(table.header, table.rows);
  }
  if (std::find(kTabKeys.begin(), kTabKeys.end(), tab) == kTabKeys.end()) return std::nullopt;
  const Tabs tabs = build_tabs(report, categories, locale);
  const Table& table = *find_tab(tabs, tab);
  return table_to_tsv(table.header, table.rows);
}

std::string table_to_csv(std::span<const std::string> header, std::span<const std::vector<std::string>> rows) {
  return table_text(header, rows, ',', "\r\n", append_csv_cell);
}

std::string table_to_tsv(std::span<const std::string> header, std::span<const std::vector<std::string>> rows) {
  return table_text(header, rows, '\t', "\n", append_tsv_cell);
}

std::string csv_cell(std::string_view cell) {
  std::string out;
  append_csv_cell(out, cell);
  return out;
}

std::string tsv_cell(std::string_view cell) {
  std::string out;
  append_tsv_cell(out, cell);
  return out;
}

}  // namespace korvex
