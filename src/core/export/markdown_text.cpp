/*
 * Writes the small Markdown shapes the report uses: code spans, "- " bullet lists, pipe tables and
 * separator joins. Table cells go through append_cell, which escapes pipes and folds line breaks
 * into spaces so a cell cannot break its row. Unchanged runs of a cell are copied in one append
 * each.
 */
#include "export/markdown_text.h"

namespace korvex {

namespace {

// Appends markdown_cell of the text, copying the runs between the bytes it
// changes whole.
void append_cell(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '|' && c != '\n' && c != '\r') continue;
    out.append(text, from, i - from);
    from = i + 1;
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
      from = i + 1;
    } else {
      out += c;  // a lone CR stays
    }
  }
  out.append(text, from);
}

void append_row(std::string& out, std::span<const std::string> cells) {
  out += "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    append_cell(out, cells[i]);
  }
  out += " |";
}

}  // namespace

std::string inline_code(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  // A backtick inside would close the span early, so it becomes an apostrophe.
  for (char c : text) out += c == '`' ? '\'' : c;
  out += '`';
  return out;
}

std::string bullet_list(std::span<const std::string> items) {
  std::string out;
  for (const std::string& item : items) {
    // Empty items are skipped, so callers can drop an item by leaving it empty.
    if (item.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "- ";
    out += item;
  }
  return out;
}

std::string markdown_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_cell(out, text);
  return out;
}

std::string markdown_table(std::span<const std::string> headers,
                           std::span<const std::vector<std::string>> rows) {
  // No rows gives an empty string, header included.
  if (rows.empty()) return {};
  std::string out;
  append_row(out, headers);
  out += "\n| ";
  // One "---" per header. Rows are not checked against the header count.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += " | ";
    out += "---";
  }
  out += " |";
  for (const std::vector<std::string>& row : rows) {
    out += '\n';
    append_row(out, row);
  }
  return out;
}

std::string join_texts(std::span<const std::string_view> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string join_texts(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace korvex
