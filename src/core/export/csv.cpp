/*
 * Turns the report's tabs into CSV or TSV text. build_tabs supplies the four tables. tagged_table
 * moves their cells into seven shared columns, with each row labelled by its tab. table_text then
 * writes the header and rows through a per-format cell writer. Both cell writers run
 * needs_text_mark first, so a cell that looks like a formula is prefixed with an apostrophe.
 */
#include "export/csv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "util/ascii.h"

namespace korvex {

namespace {

// Translation keys for the tagged header. Their order must match the seven cells that tagged_table
// pushes for each row.
constexpr std::array<std::string_view, 7> kTaggedColumns = {"tagged.sheet", "tagged.item", "tagged.type",
                                                            "tagged.value", "line",        "tagged.status",
                                                            "notes"};

// The whole cell is a plain decimal number a spreadsheet reads as a number:
// an optional sign, digits with an optional fraction, an optional exponent,
// and a finite value. Anything else that begins with a sign may be a formula.
bool is_number(std::string_view cell) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < cell.size() && ascii::is_digit(cell[i])) ++i;
    return i - from;
  };
  // The sign is skipped here, and from_chars later starts after it, since from_chars does not
  // accept a leading "+". The result's magnitude is all the finiteness test needs.
  if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
  const std::size_t mantissa_start = i;
  std::size_t count = digits();
  if (i < cell.size() && cell[i] == '.') {
    ++i;
    count += digits();
  }
  // A bare sign or "." has no digits at all: "-" and "+." are not numbers, so they get marked.
  if (count == 0) return false;
  if (i < cell.size() && (cell[i] == 'e' || cell[i] == 'E')) {
    ++i;
    if (i < cell.size() && (cell[i] == '+' || cell[i] == '-')) ++i;
    // An exponent needs at least one digit, so "1e" and "1e+" are rejected.
    if (digits() == 0) return false;
  }
  if (i != cell.size()) return false;
  double value = 0;
  const char* first = cell.data() + mantissa_start;
  // An out-of-range value fails here. "-1e999" passes the syntax checks, but from_chars reports
  // out of range, so the cell is marked.
  const auto [end, ec] = std::from_chars(first, cell.data() + cell.size(), value);
  return ec == std::errc() && end == cell.data() + cell.size() && std::isfinite(value);
}

// A spreadsheet takes a cell that begins with one of these as a formula (TAB
// and CR are dropped before it looks); one leading apostrophe makes it text.
bool needs_text_mark(std::string_view cell) {
  if (cell.empty()) return false;
  switch (cell.front()) {
    case '=':
    case '@':
    case '\t':
    case '\r': return true;
    case '+':
    // "-5" and "+2.5e3" stay as they are, while "-x" and "-5 apples" are marked.
    case '-': return !is_number(cell);
    default: return false;
  }
}

void append_csv_cell(std::string& out, std::string_view cell) {
  const bool mark = needs_text_mark(cell);
  // Without a quote, comma or line break, the cell is written bare, plus the apostrophe when
  // marked.
  if (cell.find_first_of("\",\r\n") == std::string_view::npos) {
    if (mark) out += '\'';
    out += cell;
    return;
  }
  out += '"';
  // The apostrophe goes inside the quotes, so it is the first character of the cell's value. For
  // example, =a,b becomes "'=a,b".
  if (mark) out += '\'';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_tsv_cell(std::string& out, std::string_view cell) {
  if (needs_text_mark(cell)) out += '\'';
  // TSV has no quoting, so TAB, CR and LF become spaces to keep one row per line. The mark is
  // tested on the original cell: a TAB followed by x becomes an apostrophe, a space, then x.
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
  // The header comes first, then each row with its own number of cells. Each line, the last
  // included, ends with line_end.
  append_line(header);
  for (const std::vector<std::string>& row : rows) append_line(row);
  return out;
}

}  // namespace

Table tagged_table(const Report& report, std::span<const SecurityCategory> categories, const Locale& locale) {
  Tabs tabs = build_tabs(report, categories, locale);
  // labels[0] to labels[3] must follow the order of kTabKeys for each row to carry the name of the
  // tab it came from.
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
    // status.empty() forces a translation on the first row, even if its group is empty. After that
    // only a change of group translates again. Groups A, A, B give two translations, and a group
    // that returns later is translated afresh.
    if (status.empty() || r[1] != group) {
      group = r[1];
      status = translate(locale, "csv.group", {{"n", group}});
    }
    // A rules row maps r[0] to item, r[2] to type, r[3] to value, r[4] to line and r[5] to notes.
    // The group's status fills the status column.
    table.rows.push_back({rules_label, std::move(r[0]), std::move(r[2]), std::move(r[3]), std::move(r[4]), status,
                          std::move(r[5])});
  }
  for (std::vector<std::string>& r : tabs.sitemaps.rows) {
    table.rows.push_back({sitemaps_label, std::move(r[0]), std::move(r[4]), std::move(r[1]), std::move(r[2]),
                          std::move(r[3]), std::move(r[5])});
  }
  for (std::vector<std::string>& r : tabs.issues.rows) {
    // Issue rows have no value or status, so those columns are empty.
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
    // The pointer is used without a check because each key is taken from kTabKeys itself.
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
  // An unknown name returns nullopt before any tab is built.
  if (std::find(kTabKeys.begin(), kTabKeys.end(), tab) == kTabKeys.end()) return std::nullopt;
  const Tabs tabs = build_tabs(report, categories, locale);
  const Table& table = *find_tab(tabs, tab);
  return table_to_tsv(table.header, table.rows);
}

std::string table_to_csv(std::span<const std::string> header, std::span<const std::vector<std::string>> rows) {
  // CSV lines end in CR LF, and TSV lines end in LF.
  return table_text(header, rows, ',', "\r\n", append_csv_cell);
}

std::string table_to_tsv(std::span<const std::string> header, std::span<const std::vector<std::string>> rows) {
  return table_text(header, rows, '\t', "\n", append_tsv_cell);
}

// A single cell under the same marking and quoting rules that table_to_csv applies.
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
